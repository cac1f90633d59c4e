/*
 * Turns an HTTP status with its parsed reply body, or a failure of the transport, into the code,
 * text and optional data of one error value. Both status mappers first read the reply's "error"
 * and "message" members and then choose by status. The cloud mapper tries a table of named replies
 * before its switch; the site mapper runs its switch inside a lambda, so that each outcome gets
 * the same kind of data object. Texts go through `pick`, which reads the language at that moment,
 * and nothing is kept between calls.
 */
#include "cloud/errors.hpp"

#include "base/language.hpp"
#include "base/text.hpp"

#include <array>
#include <boost/json/object.hpp>

namespace lanternix::cloud {

namespace json = boost::json;

namespace {

// The 409 and 403 error texts the cloud names itself; each keeps its own code, a fixed message
// and the whole reply as data.
struct NamedReply {
  std::uint16_t status;
  std::string_view error;
  std::string_view zh;
  std::string_view en;
};

// A row applies only when status and error text both match: a 409 with "not_a_member" finds no row
// and ends as the general "conflict". The array's size is written out, so a new row needs the
// count raised with it.
constexpr std::array<NamedReply, 6> named_replies = {{
    {403, "not_a_member", "你不在这个 Solvance 团队里", "You're not in this team on Solvance"},
    {409, "in_use", "还有连接经由这条隧道", "Connections still go through this tunnel"},
    {409, "team_taken", "这个 Solvance 团队已经有一个 Lanternix 工作区了",
     "This Solvance team already has a Lanternix workspace"},
    {409, "not_linked", "这个工作区不在 Solvance 团队里", "This workspace isn't in a Solvance team"},
    {409, "env_in_use", "这个环境里还有其他成员自己的连接或隧道",
     "Other members still have their own connections or tunnels in this environment"},
    {409, "already_linked", "这个工作区已经属于另一个 Solvance 团队",
     "This workspace already belongs to another Solvance team"},
}};

// A body that is not an object, a missing key and a value that is not a string all give the empty
// text with `present` false. The flag keeps a sent empty string apart from nothing sent:
// {"message":""} counts as present and its empty text is used.
std::string text_member(const json::value& body, std::string_view key, bool& present) {
  present = false;
  const auto* object = body.if_object();
  const json::value* value = object ? object->if_contains(key) : nullptr;
  if (value == nullptr || !value->is_string()) {
    return {};
  }
  present = true;
  return std::string(value->get_string());
}

} // namespace

std::string pick(std::string_view zh, std::string_view en) {
  return std::string(base::language_is_english() ? en : zh);
}

CloudError cloud_error_to_rpc(std::uint16_t status, const json::value& body) {
  bool has_error = false;
  bool has_message = false;
  const std::string error = text_member(body, "error", has_error);
  const std::string message = text_member(body, "message", has_message);
  // The reply's message where the table lets it speak, else ours.
  auto own_or = [&](std::string_view zh, std::string_view en) {
    return has_message ? message : pick(zh, en);
  };
  // The table has to come before the switch, or a 409 "in_use" would end as "conflict" with the
  // general text. A matching row ignores the reply's own message.
  for (const auto& named : named_replies) {
    if (named.status == status && named.error == error) {
      return {std::string(named.error), pick(named.zh, named.en), body};
    }
  }
  switch (status) {
  case 400:
    // There is no fixed text for 400: the reply's message is shown, else its error word, so
    // {"error":"bad_name"} reads "bad_name" and an empty body gives an empty text.
    return {"bad_request", has_message ? message : error, std::nullopt};
  case 401:
    return {"signed_out",
            pick("请重新登录 Solvance 账号", "Please sign in to your Solvance account again"),
            std::nullopt};
  case 403:
    return {"forbidden", own_or("没有权限", "Not allowed"), std::nullopt};
  case 404:
    return {"not_found", own_or("云端没有这条记录", "Not found in the cloud"), std::nullopt};
  case 409:
    return {"conflict",
            own_or("云端的数据已经被别人改过了，已重新载入",
                   "Someone else changed this in the meantime — reloaded"),
            body};
  case 410:
    return {"expired", own_or("邀请已过期", "The invitation has expired"), std::nullopt};
  case 429:
    return {"rate_limited", own_or("尝试次数太多，请稍后再试", "Too many attempts — try again later"),
            std::nullopt};
  case 503:
    // Only here does the switch pass the reply's error word on as the code: "maintenance" stays
    // "maintenance", while a missing or empty one becomes "unavailable".
    return {error.empty() ? "unavailable" : error,
            own_or("云端暂时不可用", "The cloud service is unavailable right now"), std::nullopt};
  default:
    break;
  }
  // Reached by each status without a case, 2xx included. With no error word the second placeholder
  // is filled with nothing, so 502 gives "Cloud error 502 " with its trailing space.
  const std::string number = std::to_string(status);
  return {"network", base::format_placeholders(pick("云端错误 {} {}", "Cloud error {} {}"),
                                               {number, error}),
          std::nullopt};
}

CloudError site_error_to_rpc(std::uint16_t status, const json::value& body,
                             std::string_view site_name) {
  bool has_error = false;
  bool has_message = false;
  const std::string error = text_member(body, "error", has_error);
  const std::string message = text_member(body, "message", has_message);
  const std::string site(site_name);
  // Returns just code and text, so the data object is attached in one place below. A case that
  // breaks out of the switch shares the "network" ending with unlisted statuses: a 409 without an
  // error word becomes "Site error 409 ".
  auto mapped = [&]() -> std::pair<std::string, std::string> {
    switch (status) {
    case 400:
      if (!error.empty()) {
        return {error, has_message ? message : error};
      }
      break;
    case 401:
      return {"signed_out",
              pick("请重新登录 Solvance 账号", "Please sign in to your Solvance account again")};
    case 403:
      if (error == "wrong_account") {
        return {error, has_message ? message
                                   : pick("这个邀请是发给另一个邮箱的",
                                          "This invitation is for another email address")};
      }
      return {"forbidden", pick("只有团队的 Owner 或 Admin 能在 " + site + " 上做这件事",
                                "Only the team's owners and admins can do this on " + site)};
    case 404:
      return {"not_found", has_message ? message
                                       : pick(site + " 上找不到这个团队或邀请",
                                              "That team or invitation isn't on " + site)};
    case 409:
      // Both words are tested before the general branch, which would show the reply's message or
      // the bare word in place of these texts.
      if (error == "already_member") {
        return {error, pick("对方已经在这个团队里了", "They're already in this team")};
      }
      if (error == "too_many_teams") {
        return {error, pick("一个账号最多加入 20 个团队", "An account can be in at most 20 teams")};
      }
      if (!error.empty()) {
        return {error, has_message ? message : error};
      }
      break;
    case 429:
      return {"rate_limited", pick("尝试次数太多，请稍后再试", "Too many attempts — try again later")};
    default:
      break;
    }
    const std::string number = std::to_string(status);
    return {"network", pick(site + " 出错 " + number + " " + error,
                            site + " error " + number + " " + error)};
  };
  auto [code, text] = mapped();
  // The data is a marker and the error word, not the reply itself. `error` is still whole here
  // because the lambda copied it into its result.
  return {std::move(code), std::move(text), json::value(json::object{{"site", true}, {"error", error}})};
}

CloudError transport_error_to_rpc(const TransportFailure& failure) {
  // The timeout is decided by the flag alone; the description is dropped in that case and shown
  // only for the other failures.
  if (failure.timed_out) {
    return {"timeout", pick("网络超时", "Network timeout"), std::nullopt};
  }
  return {"network",
          base::format_placeholders(pick("网络错误：{}", "Network error: {}"), {failure.description}),
          std::nullopt};
}

} // namespace lanternix::cloud
