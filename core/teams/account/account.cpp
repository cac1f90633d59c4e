#include "core/teams/account/account.hpp"

#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/store/record_reader.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/session.hpp"
#include "core/workspaces/cloud.hpp"

#include <atomic>
#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

constexpr std::string_view account_secret = "account";

std::optional<std::string> optional_text(const json::value& value, bool& ok) {
  if (value.is_null()) {
    return std::nullopt;
  }
  ok = ok && value.is_string();
  return value.is_string() ? std::optional<std::string>(value.get_string()) : std::nullopt;
}

std::optional<AccountRec> account_from_array(const json::array& values) {
  if (values.size() < 3 || values.size() > 5) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!values[i].is_string()) {
      return std::nullopt;
    }
  }
  AccountRec account{std::string(values[0].get_string()), std::string(values[1].get_string()),
                     std::string(values[2].get_string()), std::nullopt, std::nullopt};
  bool ok = true;
  if (values.size() > 3) {
    account.picture = optional_text(values[3], ok);
  }
  if (values.size() > 4) {
    account.user_id = optional_text(values[4], ok);
  }
  return ok ? std::optional(account) : std::nullopt;
}

std::optional<AccountRec> account_from_object(const json::value& value) {
  auto reader = FieldReader::open(value, "struct AccountRec");
  if (!reader) {
    return std::nullopt;
  }
  AccountRec account;
  reader->required_text("token", account.token);
  reader->required_text("name", account.name);
  reader->required_text("email", account.email);
  reader->text_or_null("picture", account.picture);
  reader->text_or_null("user_id", account.user_id);
  if (!reader->result()) {
    return std::nullopt;
  }
  return account;
}

json::value nullable(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

} // namespace

std::optional<AccountRec> account_from_text(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) {
    return std::nullopt;
  }
  if (value.is_array()) {
    return account_from_array(value.get_array());
  }
  if (!value.is_object() || duplicate_top_level_key(text)) {
    return std::nullopt;
  }
  return account_from_object(value);
}

std::optional<AccountRec> load_account(Core& core) {
  auto opened = secret_read(core.store, core.vault_key.bytes(), account_secret);
  if (!opened || !*opened) {
    return std::nullopt;
  }
  return account_from_text(**opened);
}

std::string account_json_text(const AccountRec& account) {
  return base::to_json_text(json::object{{"token", account.token},
                                         {"name", account.name},
                                         {"email", account.email},
                                         {"picture", nullable(account.picture)},
                                         {"user_id", nullable(account.user_id)}});
}

void store_account(Core& core, const std::optional<AccountRec>& account) {
  auto stored = account ? secret_write(core.store, core.vault_key.bytes(), account_secret,
                                       account_json_text(*account))
                        : secret_delete(core.store, account_secret);
  if (!stored) {
    spdlog::warn("storing the signed-in account: {}", stored.error().message);
  }
  drop_cached_token(core);
}

json::value account_summary(Core& core) {
  auto account = load_account(core);
  if (!account) {
    return json::object{{"signedIn", false}};
  }
  return json::object{{"signedIn", true},
                      {"name", account->name},
                      {"email", account->email},
                      {"avatar", nullable(account->picture)},
                      {"svTeams", account->token != development_account_token},
                      {"teams", parse_teams_claim(json::value(jwt_teams(core)))}};
}

namespace {

std::atomic<void (*)(Core&)> account_listener{nullptr};

} // namespace

void listen_for_account_changes(void (*listener)(Core& core)) {
  account_listener.store(listener);
}

void announce_account_change(Core& core) {
  if (auto* listener = account_listener.load()) {
    listener(core);
  }
}

} // namespace lanternix::core
