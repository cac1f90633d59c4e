#include "core/speech/dictation_cloud.hpp"

#include "base/text.hpp"
#include "cloud/addresses.hpp"
#include "cloud/client.hpp"
#include "core/core.hpp"
#include "core/teams/team/svteams.hpp"
#include "core/workspaces/spaces.hpp"
#include "speech-kit/digest.hpp"
#include "speech-kit/text.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
using speech::failure_reply;
using speech::in_language;

namespace {

constexpr std::size_t most_context_corrections = 50;
constexpr auto fresh_context = std::chrono::seconds(300);

// The vendor's own host, named in the texts even when the site address is pointed elsewhere.
std::string site_host() {
  std::string_view site = cloud::default_site_base;
  site.remove_prefix(site.find("://") + 3);
  return std::string(site);
}

std::optional<std::string> text_member(const json::value& body, std::string_view key) {
  const auto* object = body.if_object();
  const auto* found = object ? object->if_contains(key) : nullptr;
  return found && found->is_string() ? std::optional<std::string>(found->get_string())
                                     : std::nullopt;
}

std::string rejected_message(std::uint16_t status) {
  switch (status) {
  case 403:
    return in_language("只有团队的 Owner 和 Admin 能改团队的词",
                       "Only the team's owners and admins change the team's words.");
  case 404:
    return in_language("你已经不在这个团队里了", "That team is not one of yours any more.");
  case 429:
    return in_language("改得太频繁了，请一分钟后再试",
                       "Too many changes at once: try again in a minute.");
  default:
    return in_language(fmt::format("{} 返回 {}", site_host(), status),
                       fmt::format("{} answered {}.", site_host(), status));
  }
}

std::vector<std::string> listed_words(const json::value& body, std::string_view key) {
  std::vector<std::string> words;
  const auto* object = body.if_object();
  const auto* list = object ? object->if_contains(key) : nullptr;
  if (list == nullptr || !list->is_array()) {
    return words;
  }
  for (const auto& item : list->get_array()) {
    if (item.is_string()) {
      words.emplace_back(item.get_string());
    } else if (auto word = text_member(item, "word")) {
      words.push_back(std::move(*word));
    }
  }
  return words;
}

std::vector<std::string> without_repeats(const std::vector<std::string>& words,
                                         std::vector<std::string>& seen_keys) {
  std::vector<std::string> kept;
  for (const auto& word : words) {
    auto key = speech::lower_case(word);
    if (std::find(seen_keys.begin(), seen_keys.end(), key) == seen_keys.end()) {
      seen_keys.push_back(std::move(key));
      kept.push_back(word);
    }
  }
  return kept;
}

RawContext local_lists(const SpeechService& service) {
  auto file = speech::load_vocabulary(service.vocabulary_file);
  return RawContext{{}, std::move(file.words), std::move(file.pairs)};
}

} // namespace

std::string dictation_path(std::string_view scope) {
  return fmt::format("/api/dictation/{}", base::url_encode(scope));
}

asio::awaitable<DictationOutcome> dictation_request(DictationCall call) {
  const cloud::CloudClient client(cloud::ClientSettings{call.limit, cloud::cloud_user_agent()});
  cloud::HttpRequest request{std::move(call.method), call.site + call.path, std::move(call.bearer),
                             std::move(call.body)};
  cloud::HttpResult reply = co_await client.send(std::move(request));
  DictationOutcome outcome;
  if (!reply) {
    co_return outcome;
  }
  outcome.status = reply->status;
  if (reply->status >= 200 && reply->status <= 299) {
    outcome.kind = DictationOutcome::Kind::Ok;
    outcome.body = std::move(reply->body);
  } else if (reply->status == 401) {
    outcome.kind = DictationOutcome::Kind::SignedOut;
  } else {
    outcome.kind = DictationOutcome::Kind::Rejected;
    outcome.body = std::move(reply->body);
  }
  co_return outcome;
}

speech::SpeechReply cloud_failure_reply(const DictationOutcome& outcome) {
  switch (outcome.kind) {
  case DictationOutcome::Kind::SignedOut:
    return failure_reply(401, "signed_out",
                         in_language("请重新登录 Solvance 账号", "Sign in to Solvance again."));
  case DictationOutcome::Kind::Rejected:
    return failure_reply(
        outcome.status, text_member(outcome.body, "error").value_or("site"),
        text_member(outcome.body, "message").value_or(rejected_message(outcome.status)));
  case DictationOutcome::Kind::Ok:
  case DictationOutcome::Kind::Unreachable:
    break;
  }
  return failure_reply(
      502, "offline",
      in_language("现在连不上 " + site_host(), site_host() + " cannot be reached right now."));
}

RawContext read_context_answer(const json::value& body) {
  RawContext lists;
  lists.team_words = listed_words(body, "teamWords");
  lists.own_words = listed_words(body, "myWords");
  const auto* object = body.if_object();
  const auto* pairs = object ? object->if_contains("pairs") : nullptr;
  if (pairs != nullptr && pairs->is_array()) {
    const auto& items = pairs->get_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto heard = text_member(items[i], "heard");
      auto meant = text_member(items[i], "meant");
      if (heard && meant) {
        lists.pairs.push_back({fmt::format("p{}", i), std::move(*heard), std::move(*meant),
                               static_cast<std::uint32_t>(items.size() - i), 0});
      }
    }
  }
  return lists;
}

speech::DictationContext build_context(const RawContext& lists,
                                       std::shared_ptr<speech::FastModel> runner) {
  speech::DictationContext context;
  std::vector<std::string> team_keys;
  context.team_words = without_repeats(lists.team_words, team_keys);
  context.own_words = without_repeats(lists.own_words, team_keys);
  auto pairs = lists.pairs;
  std::stable_sort(pairs.begin(), pairs.end(), [](const speech::Pair& a, const speech::Pair& b) {
    return a.count != b.count ? a.count > b.count : a.last_at > b.last_at;
  });
  for (const auto& pair : pairs) {
    if (context.corrections.size() == most_context_corrections) {
      break;
    }
    context.corrections.push_back({pair.heard, pair.meant});
  }
  context.runner = std::move(runner);
  return context;
}

asio::awaitable<speech::DictationContext>
fetch_dictation_words(Core& core, std::shared_ptr<SpeechService> service, std::string scope,
                      std::shared_ptr<speech::FastModel> runner) {
  auto token = cloud_account_token(core);
  if (!token) {
    co_return build_context(local_lists(*service), std::move(runner));
  }
  const std::string key = speech::sha256_hex(*token) + '\0' + scope;
  auto cached = service->cached_context(key);
  const auto now = std::chrono::steady_clock::now();
  if (cached && now - cached->arrived < fresh_context) {
    co_return build_context(cached->lists, std::move(runner));
  }
  DictationCall call{"GET",  cloud::site_base_url(), dictation_path(scope) + "/prompt",
                     *token, std::nullopt,           std::chrono::seconds(4)};
  auto outcome = co_await dictation_request(std::move(call));
  if (outcome.kind == DictationOutcome::Kind::Ok && !outcome.body.is_null()) {
    auto lists = read_context_answer(outcome.body);
    service->cache_context(key, CachedContext{lists, std::chrono::steady_clock::now()});
    co_return build_context(lists, std::move(runner));
  }
  if (outcome.kind == DictationOutcome::Kind::SignedOut) {
    co_return build_context(local_lists(*service), std::move(runner));
  }
  co_return build_context(cached ? cached->lists : RawContext{}, std::move(runner));
}

bool is_plain_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string dictation_scope(Core& core, const RequestScope& scope) {
  auto workspace = current_workspace(core, scope);
  if (workspace->team && workspace->team_id && is_plain_id(*workspace->team_id)) {
    return *workspace->team_id;
  }
  return "personal";
}

} // namespace lanternix::core
