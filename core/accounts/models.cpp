/*
 * Keeps the custom model endpoints, each a JSON document in a table with its API key sealed apart
 * as a secret; the document only says whether there is a key, so it can be listed without giving
 * the key away. Saving and deleting change record and key in one transaction, and a save also
 * decides whether the last test result still holds. A test sends one small Messages request on the
 * blocking pool, judges the reply, adds a hint to failures that look like the OpenAI protocol, and
 * stores the outcome when an id was given.
 */
#include "core/accounts/models.hpp"

#include "agent/messages.hpp"
#include "base/async/blocking.hpp"
#include "base/json_text.hpp"
#include "base/time.hpp"
#include "base/web_address.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/params.hpp"
#include "core/store/records.hpp"
#include "core/store/secrets.hpp"
#include "core/store/transaction.hpp"
#include "core/workspaces/text.hpp"
#include "engines/sql/chars.hpp"
#include "seal/contexts.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Both limits count characters, not bytes, and apply to reply text quoted in error messages.
constexpr std::size_t page_excerpt = 160;
constexpr std::size_t answer_excerpt = 200;

// This name is both the key of the secret's row and part of its sealing context, so a change to
// its form would cut off the keys already stored.
std::string model_key_name(std::string_view id) {
  return "model_key:" + std::string(id);
}

const json::value* member_of(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

const json::string* text_member(const json::value& value, std::string_view key) {
  const auto* member = member_of(value, key);
  return member ? member->if_string() : nullptr;
}

// A missing member, one that is no string and one of blanks alone all come back empty, so callers
// need a single test.
std::string trimmed_member(const json::value& value, std::string_view key) {
  const auto* text = text_member(value, key);
  return text ? std::string(engines::trim_white_space(*text)) : std::string();
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of non-ASCII text can be.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The first limit-1 characters and "…" when the text has more than `limit` characters.
std::string shortened(std::string_view text, std::size_t limit) {
  const auto decoded = engines::decode_code_points(text);
  if (decoded.points.size() <= limit) {
    return std::string(text);
  }
  // Cuts where a character starts, so no multi-byte character is split. With a limit of 160, a
  // text of 160 characters stays whole and one of 161 keeps 159 plus the mark. The limit must be
  // at least 1, or the index would wrap around.
  return std::string(text.substr(0, decoded.offsets[limit - 1])) + "…";
}

std::optional<json::value> existing_model(Core& core, std::string_view id) {
  for (auto& record : custom_models_list(core)) {
    if (const auto* own = text_member(record, "id"); own && *own == id) {
      return record;
    }
  }
  return std::nullopt;
}

// What a save does to the stored key.
struct KeyChange {
  std::optional<std::string> sealed; // the new key, sealed; none: nothing written
  bool remove = false;               // the stored key goes
};

// A key entered for one origin (scheme, host and port) is never sent to another: moving the
// address anywhere else drops the stored key unless this save enters one again.
KeyChange key_change(Core& core, const std::string& id, const json::value& given,
                     const std::optional<json::value>& existing, const std::string& base_url) {
  // A key entered in this save wins before the address is compared, so moving the endpoint and
  // entering its new key works in one step.
  if (const auto* text = given.if_string(); text && !text->empty()) {
    return {seal_b64(core.vault_key.bytes(), *text, seal::secret_context(model_key_name(id))),
            false};
  }
  // A model that doesn't exist yet has no earlier address and so never counts as moved.
  const bool moved =
      existing && !base::same_web_origin(trimmed_member(*existing, "baseUrl"), base_url);
  // An empty string removes the stored key, while a value that is no string leaves it alone unless
  // the origin changed. Editing only the path of the address keeps the key; another port drops it.
  return {std::nullopt, given.is_string() || moved};
}

// The key's change and the record in one transaction, so that no kill in between leaves a key
// without its model.
Rpc<void> write_model(Core& core, const std::string& id, const KeyChange& key,
                      const std::string& document) {
  const std::string name = model_key_name(id);
  auto changed = in_transaction(core.store, [&](sqlite::Connection& db) -> sqlite::Result<void> {
    // Starts as a success, so a save that leaves the key alone passes the check below.
    sqlite::Result<std::int64_t> keyed = 0;
    if (key.sealed) {
      keyed = db.execute(secret_put_sql, name, *key.sealed);
    } else if (key.remove) {
      keyed = db.execute(secret_delete_sql, name);
    }
    if (!keyed) {
      return std::unexpected(keyed.error());
    }
    // Updating on conflict keeps the row's rowid, which custom_models_list sorts by, so an edited
    // model holds its place in the list. Replacing the row would move it to the end.
    auto written = db.execute("INSERT INTO custom_models (id, data) VALUES (?, ?) ON "
                              "CONFLICT(id) DO UPDATE SET data = excluded.data",
                              id, document);
    if (!written) {
      return std::unexpected(written.error());
    }
    return {};
  });
  // Called once the transaction is over, whether or not it succeeded or touched the key.
  core.store.secrets_changed();
  return changed;
}

// Any text other than "claude" means "direct". A save that leaves the runner out keeps the earlier
// one, and a new model starts as "direct".
std::string runner_of(const json::value& model, const std::optional<json::value>& existing) {
  if (const auto* runner = text_member(model, "runner")) {
    return *runner == "claude" ? "claude" : "direct";
  }
  const auto* before = existing ? text_member(*existing, "runner") : nullptr;
  return before && *before == "claude" ? "claude" : "direct";
}

// A given value comes first, then the one already on record; the address is consulted only when
// neither exists. A given value other than "ANTHROPIC_API_KEY" turns into "ANTHROPIC_AUTH_TOKEN".
std::string auth_env_of(const json::value& model, const std::optional<json::value>& existing,
                        std::string_view base_url, const EndpointHosts& hosts) {
  if (const auto* given = text_member(model, "authEnv")) {
    return *given == "ANTHROPIC_API_KEY" ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN";
  }
  if (const auto* before = existing ? text_member(*existing, "authEnv") : nullptr) {
    return std::string(*before);
  }
  return base_url.find(hosts.anthropic) != std::string_view::npos ? "ANTHROPIC_API_KEY"
                                                                  : "ANTHROPIC_AUTH_TOKEN";
}

// The outcome of one test request: none when the endpoint answered in the protocol.
std::optional<agent::AgentError> judge_answer(const std::string& body) {
  // With an error code the parser reports bad input instead of throwing, so a web page sent as the
  // answer ends up as a short quote in the error.
  boost::system::error_code error;
  const json::value parsed = json::parse(body, error);
  if (error) {
    return agent::InvalidResponse{
        fmt::format("not an Anthropic Messages endpoint (got: {})",
                    shortened(engines::trim_white_space(body), page_excerpt))};
  }
  // An array under "content" is enough; what the model wrote in it isn't looked at.
  const auto* content = parsed.is_object() ? parsed.as_object().if_contains("content") : nullptr;
  if (content && content->is_array()) {
    return std::nullopt;
  }
  return agent::InvalidResponse{
      fmt::format("not an Anthropic Messages response: {}", shortened(body, answer_excerpt))};
}

// An Anthropic-compatible address is never hinted at, whatever it answered.
bool address_is_anthropic(const std::string& base, const EndpointHosts& hosts) {
  const std::string u = lower(base);
  return u.find("/anthropic") != std::string::npos || u.find(hosts.anthropic) != std::string::npos;
}

// The address is lowercased but the marks are not, so the configured host must be in lower case to
// match.
bool address_looks_openai(const std::string& base, const EndpointHosts& hosts) {
  const std::string u = lower(base);
  for (std::string_view mark :
       {std::string_view("compatible-mode"), std::string_view(hosts.openai),
        std::string_view("/openai"), std::string_view("/chat/completions")}) {
    if (u.find(mark) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool answer_looks_openai(const agent::AgentError& error) {
  // For errors made by judge_answer the message holds only an excerpt of the body, so a mark
  // further down the reply goes unseen.
  if (const auto* invalid = std::get_if<agent::InvalidResponse>(&error)) {
    return invalid->message.find("\"choices\"") != std::string::npos ||
           invalid->message.find("chat.completion") != std::string::npos;
  }
  if (const auto* http = std::get_if<agent::HttpFailed>(&error)) {
    // These statuses suggest that the request path doesn't exist at that address. A message
    // starting with "model:" is about the model instead, so it doesn't count as a sign.
    return (http->status == 404 || http->status == 405) &&
           (http->message.size() < 6 || !http->message.starts_with("model:"));
  }
  return false;
}

agent::AgentError with_protocol_hint(agent::AgentError error, const std::string& base,
                                     const EndpointHosts& hosts) {
  // Tested before the OpenAI marks, so an address that carries both kinds gets no hint.
  if (address_is_anthropic(base, hosts)) {
    return error;
  }
  if (!address_looks_openai(base, hosts) && !answer_looks_openai(error)) {
    return error;
  }
  const std::string hint =
      std::string(pick_text(
          "这个地址看起来是 OpenAI 协议的；Lanternix 只支持 Anthropic 协议。请改用服务商的 "
          "Anthropic 兼容地址（通常以 /anthropic 结尾，比如 ",
          "This looks like an OpenAI-protocol address; Lanternix only speaks the "
          "Anthropic protocol. Use the provider's Anthropic-compatible address "
          "instead (usually ending in /anthropic, e.g. ")) +
      hosts.anthropic_compatible_example + std::string(pick_text("）", ")"));
  // The first error stays readable in brackets after the hint, though its type becomes
  // InvalidResponse whatever it was.
  return agent::InvalidResponse{fmt::format("{} ({})", hint, agent::agent_error_text(error))};
}

// The flag goes through json(?) to be stored as a JSON boolean; bound as plain text it would
// become a string, which the readers of "tested" don't accept. Without a failure "lastError" is
// set to null, which clears an older message. An id with no row changes nothing.
void record_test(Core& core, std::string_view id, const std::optional<std::string>& failure) {
  const std::optional<std::string> last_error = failure;
  (void)core.store.execute("UPDATE custom_models SET data = json_set(json_set(data, '$.tested', "
                           "json(?)), '$.lastError', ?) WHERE id = ?",
                           std::string(failure ? "false" : "true"), last_error, std::string(id));
}

} // namespace

// A failed query gives an empty list, which callers can't tell from having no models.
json::array custom_models_list(Core& core) {
  auto docs = query_docs(core.store, "SELECT data FROM custom_models ORDER BY rowid", {});
  json::array list;
  for (auto& doc : docs.value_or(std::vector<json::value>{})) {
    list.push_back(std::move(doc));
  }
  return list;
}

// Only a missing record is an error. A key that is absent or can't be read comes back as an empty
// one, so the caller has to expect an endpoint without a key.
Rpc<ModelEndpoint> model_endpoint_by_id(Core& core, std::string_view id) {
  auto record = existing_model(core, id);
  if (!record) {
    return std::unexpected(bilingual_error("not_found", "没有这个模型", "Model not found"));
  }
  auto key = secret_read(core.store, core.vault_key.bytes(), model_key_name(id));
  auto member = [&](std::string_view name) {
    const auto* text = text_member(*record, name);
    return text ? std::string(*text) : std::string();
  };
  return ModelEndpoint{member("baseUrl"), key.value_or(std::nullopt).value_or(""), member("model")};
}

// All checks of the input come before the write, so a rejected save leaves record and key as they
// were. An id that isn't stored yet creates a model under that id; without one a new id is made.
// The returned object is the document that was stored.
Rpc<json::object> save_custom_model(Core& core, const json::value& params,
                                    const EndpointHosts& hosts) {
  const json::value& given = param(params, "model");
  // Anything but an object is treated as an empty one and so fails at the name check.
  const json::value model = given.is_object() ? given : json::value(json::object{});
  const auto* given_id = text_member(model, "id");
  const std::string id = given_id ? std::string(*given_id) : new_id();
  const std::string name = trimmed_member(model, "name");
  if (name.empty()) {
    return std::unexpected(bilingual_error("bad_request", "请填模型名称", "Enter a model name"));
  }
  const std::string base_url = trimmed_member(model, "baseUrl");
  if (base_url.size() < 4 || !base_url.starts_with("http")) {
    return std::unexpected(bilingual_error("bad_request", "Base URL 要以 http(s):// 开头",
                                           "The base URL must start with http(s)://"));
  }
  const std::string model_name = trimmed_member(model, "model");
  if (model_name.empty()) {
    return std::unexpected(bilingual_error("bad_request", "请填模型 ID", "Enter the model ID"));
  }
  if (!base::plain_http_allowed(base_url)) {
    return std::unexpected(bilingual_error(
        "bad_request", "Base URL 要用 https://；http:// 只能指向这台电脑（localhost 或 127.0.0.1）",
        "The base URL must use https://; http:// only reaches this computer (localhost or "
        "127.0.0.1)"));
  }
  const json::value& api_key = param(params, "apiKey");
  // Read before the write, because the steps below compare the new values with the old ones.
  const auto existing = existing_model(core, id);
  // Decides whether the last test still speaks for this model. Any text given as the key counts as
  // a change, even an empty one; a new name, runner or "authEnv" doesn't.
  const bool changed = !existing || api_key.is_string() ||
                       trimmed_member(*existing, "baseUrl") != base_url ||
                       trimmed_member(*existing, "model") != model_name;
  const KeyChange key = key_change(core, id, api_key, existing, base_url);
  // A new key means true and a removed one false; only a key left alone has to be looked up in the
  // store.
  bool has_key = key.sealed.has_value();
  if (!key.sealed && !key.remove) {
    auto held = secret_get(core.store, model_key_name(id));
    if (!held) {
      return std::unexpected(held.error());
    }
    has_key = held->has_value();
  }
  json::value tested = false;
  json::value last_error = nullptr;
  // After a change the old result says nothing about the new values, so the request's own flag
  // counts, or false without one. With no change the stored flag is kept and the request's is
  // ignored. Reading `existing` is valid here because a missing record always counts as changed.
  const json::value& source = changed ? model : *existing;
  if (const auto* flag = member_of(source, "tested"); flag && flag->is_bool()) {
    tested = *flag;
  }
  // The last error survives only an unchanged save; otherwise it goes back to null.
  if (!changed) {
    if (const auto* before = member_of(*existing, "lastError")) {
      last_error = *before;
    }
  }
  json::object document{{"id", id},
                        {"name", name},
                        {"baseUrl", base_url},
                        {"model", model_name},
                        {"hasKey", has_key},
                        {"runner", runner_of(model, existing)},
                        {"authEnv", auth_env_of(model, existing, base_url, hosts)},
                        {"tested", tested},
                        {"lastError", last_error}};
  if (auto written = write_model(core, id, key, base::to_json_text(document)); !written) {
    return std::unexpected(written.error());
  }
  return document;
}

// Deleting an id that isn't there succeeds too, since a DELETE that matches no row is no error.
Rpc<json::object> delete_custom_model(Core& core, const json::value& params) {
  auto id = param_text(params, "id");
  if (!id) {
    return std::unexpected(id.error());
  }
  // The record and its key go together, like they were written.
  auto removed = in_transaction(core.store, [&](sqlite::Connection& db) -> sqlite::Result<void> {
    auto done = db.execute("DELETE FROM custom_models WHERE id = ?", *id);
    // The key is deleted only if the first statement worked, and the one check below covers both.
    if (done) {
      done = db.execute(secret_delete_sql, model_key_name(*id));
    }
    if (!done) {
      return std::unexpected(done.error());
    }
    return {};
  });
  core.store.secrets_changed();
  if (!removed) {
    return std::unexpected(removed.error());
  }
  return json::object{};
}

// Starts from the stored endpoint, if an id is given, and lays the request's values over it field
// by field, so unsaved edits can be tried. Failures come back inside the answer as "ok" false with
// a text. The parameters are taken by value because the coroutine still uses them after it has
// been suspended.
asio::awaitable<json::object> models_test(std::shared_ptr<Core> core, json::value params,
                                          EndpointHosts hosts, std::chrono::milliseconds limit) {
  const auto id = param_text_opt(params, "id");
  ModelEndpoint endpoint;
  if (id) {
    // An unknown id leaves an empty endpoint, so the test then rests on the request's values
    // alone.
    endpoint = model_endpoint_by_id(*core, *id).value_or(ModelEndpoint{});
  }
  if (const auto base = param_text_opt(params, "baseUrl")) {
    const std::string given(engines::trim_white_space(*base));
    // The stored key belongs to the stored origin: trying another one needs its own key.
    if (!base::same_web_origin(given, endpoint.base_url)) {
      endpoint.api_key.clear();
    }
    endpoint.base_url = given;
  }
  if (const auto model = param_text_opt(params, "model")) {
    endpoint.model = std::string(engines::trim_white_space(*model));
  }
  // Has to come after the address step, which may clear the key: a key entered for the new origin
  // must survive it.
  if (auto key = param_non_empty(params, "apiKey")) {
    endpoint.api_key = std::move(*key);
  }
  std::optional<agent::AgentError> failure;
  std::optional<std::uint64_t> latency;
  // No request is sent without a model name, but the failure is still recorded below like any
  // other.
  if (endpoint.model.empty()) {
    failure = agent::PlainMessage{"model name is empty"};
  } else {
    const json::object body{
        {"model", endpoint.model},
        {"max_tokens", 16},
        {"messages", json::array{json::object{{"role", "user"}, {"content", "Reply with: ok"}}}}};
    agent::MessagesOptions options;
    options.limit = limit;
    options.api_host = hosts.anthropic;
    // Taken before the job is handed over, so the latency includes any wait for a free pool
    // thread.
    const auto started = std::chrono::steady_clock::now();
    auto job = [address = agent::ModelEndpointAddress{endpoint.base_url, endpoint.api_key}, body,
                options] { return agent::messages_request(address, body, options); };
    auto answered = co_await base::run_blocking(std::move(job));
    // Failures are told apart from the outside in: the job itself failed, the request returned an
    // error, or an answer came that isn't in the protocol. Only when none applies is a latency
    // set.
    if (!answered) {
      failure = agent::NetworkFailed{answered.error()};
    } else if (!*answered) {
      failure = answered->error();
    } else if (auto wrong = judge_answer((*answered)->body)) {
      failure = std::move(wrong);
    } else {
      latency = base::elapsed_ms(started);
    }
    if (failure) {
      failure = with_protocol_hint(std::move(*failure), endpoint.base_url, hosts);
    }
  }
  const std::optional<std::string> error_text =
      failure ? std::optional<std::string>(agent::agent_error_text(*failure)) : std::nullopt;
  // Without an id there is no record to mark, so testing a model before its first save stores
  // nothing.
  if (id) {
    record_test(*core, *id, error_text);
  }
  co_return json::object{{"ok", !failure},
                         {"latencyMs", latency ? json::value(*latency) : json::value(nullptr)},
                         {"error", error_text ? json::value(*error_text) : json::value(nullptr)}};
}

} // namespace lanternix::core
