/*
 * Answers a tablet's HTTP-like request to "/rpc" by running the named method on the computer,
 * within the limits set for tablets. A request passes the route and JSON checks, then the method
 * lists and the rules on its parameters, then for "conn.share" a signature check, and is
 * dispatched last. Failures of the first checks carry an HTTP error status, while refusals after
 * them are RPC errors inside a 200 answer. One RequestScope serves the judgement and the run, and
 * a change that the rules judge holds its workspace's lock from before the judgement to the end.
 * The same tables also feed the description of the limits that tablet_controls gives.
 */
#include "core/remote/tablet_gateway.hpp"

#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/language.hpp"
#include "core/workspaces/screen_workspace.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using R = LocalOnlyReason;

// Methods a tablet may not call, each with the reason that selects the text it gets. list_refusal
// searches this table first, so a method that stood here and in the allowed list would be refused.
// tablet_controls reports these rows as well, so a change here alters both what is refused and
// what is announced.
constexpr RefusedMethod refused_methods[] = {
    {"app.openUrl", R::device},
    {"app.saveDialog", R::device},
    {"app.openDialog", R::device},
    {"app.copy", R::device},
    {"app.locale", R::device},
    {"app.update", R::computer},
    {"account.signIn", R::computer},
    {"account.signOut", R::pairing},
    {"account.signOutPlan", R::pairing},
    {"ws.createTeam", R::keys},
    {"accounts.signIn", R::claude_cli},
    {"accounts.signOut", R::claude_cli},
    {"accounts.remove", R::claude_cli},
    {"tools.install", R::computer},
    {"cli.install", R::computer},
    {"cli.uninstall", R::computer},
    {"cli.setup", R::tokens},
    {"mcp.configure", R::mcp_server},
    {"mcp.tokens.create", R::tokens},
    {"mcp.tokens.revoke", R::tokens},
    {"mcp.grants.update", R::tokens},
    {"mcp.grants.revoke", R::tokens},
    {"mcp.consent.pending", R::tokens},
    {"mcp.consent.answer", R::tokens},
    {"approval.respond", R::unsigned_answer},
    {"team.confirmPairing", R::pairing},
    {"team.remove", R::pairing},
    {"team.policyConfirm", R::keys},
    // Where a connection's stored passwords go is confirmed only at the computer that holds them.
    {"conn.acceptTarget", R::keys},
    {"team.acceptInvite", R::pairing},
    {"team.recovery.rotate", R::keys},
    {"team.recovery.use", R::keys},
    {"team.leave", R::pairing},
    {"team.devicePairings", R::pairing},
    {"team.confirmDevice", R::pairing},
    // A new computer's word on its own device pairing: only ever said on that computer.
    {"team.confirmJoin", R::pairing},
    {"team.askConfirmation", R::pairing},
    {"tablets.status", R::pairing},
    {"tablets.enable", R::pairing},
    {"tablets.allow", R::pairing},
    {"tablets.deny", R::pairing},
    {"tablets.revoke", R::pairing},
    {"tablets.log", R::pairing},
};
// Makes a change in the number of rows a deliberate one: whoever adds or removes a row has to
// adjust this count too.
static_assert(std::size(refused_methods) == 43);

// The methods a tablet may call, subject still to the rules on their parameters. A method in
// neither list is refused with the reason `computer`, so a new RPC method stays closed to tablets
// until it is added here.
constexpr std::string_view allowed_methods[] = {"app.state",
                                                "prefs.set",
                                                "ws.list",
                                                "ws.switch",
                                                "account.refresh",
                                                "account.freshen",
                                                "accounts.list",
                                                "accounts.add",
                                                "accounts.status",
                                                "accounts.rename",
                                                "accounts.dismissNote",
                                                "sv.teams",
                                                "ws.rename",
                                                "sync.now",
                                                "tree.get",
                                                "env.save",
                                                "env.delete",
                                                "env.reorder",
                                                "conn.save",
                                                "conn.delete",
                                                "conn.test",
                                                "conn.trustCert",
                                                "conn.share",
                                                "conn.shareInfo",
                                                "tunnel.save",
                                                "tunnel.delete",
                                                "tunnel.test",
                                                "obj.move",
                                                "tunnel.connect",
                                                "tunnel.close",
                                                "tunnel.trustHostKey",
                                                "conn.copyTargets",
                                                "conn.copyTo",
                                                "conn.open",
                                                "conn.close",
                                                "conn.live",
                                                "table.rows",
                                                "widget.data",
                                                "ask.list",
                                                "ask.update",
                                                "ask.delete",
                                                "conn.objects",
                                                "conn.structure",
                                                "conn.completions",
                                                "run",
                                                "explain",
                                                "cancel",
                                                "runs.resume",
                                                "runs.wait",
                                                "runs.taken",
                                                "export",
                                                "history.list",
                                                "mongo.find",
                                                "mongo.parse",
                                                "mongo.pipelines",
                                                "mongo.pipelines.save",
                                                "mongo.pipelines.delete",
                                                "redis.scan",
                                                "redis.key",
                                                "es.indices",
                                                "es.search",
                                                "tabs.load",
                                                "tabs.save",
                                                "tabs.title",
                                                "agent.models",
                                                "agent.send",
                                                "agent.stop",
                                                "agent.history",
                                                "agent.clear",
                                                "agent.file",
                                                "tools.status",
                                                "claude.refresh",
                                                "models.save",
                                                "models.delete",
                                                "models.test",
                                                "mcp.status",
                                                "mcp.tokens",
                                                "mcp.grants",
                                                "approval.pending",
                                                "approval.answer",
                                                "team.members",
                                                "team.invite",
                                                "team.cancelInvite",
                                                "team.setRole",
                                                "team.roles",
                                                "team.policy",
                                                "team.roles.save",
                                                "team.roles.delete",
                                                "team.settings",
                                                "team.settings.save",
                                                "team.invites",
                                                "team.audit",
                                                "team.audit.export",
                                                "team.link",
                                                "speech.status",
                                                "speech.download",
                                                "speech.downloadCancel",
                                                "speech.open",
                                                "speech.piece",
                                                "speech.tidy",
                                                "speech.tidyCancel",
                                                "speech.finish",
                                                "speech.cancel",
                                                "speech.transcribe",
                                                "speech.learn",
                                                "speech.vocabulary",
                                                "speech.vocabulary.teamWords",
                                                "speech.vocabulary.myWords",
                                                "speech.vocabulary.promote",
                                                "speech.vocabulary.forget",
                                                "speech.licenses",
                                                "tablet.controls"};

// One reason as a stable key for programs and as a sentence in each of the two languages. The
// sentences have no final full stop, because local_only_error continues them with a bracketed
// hint.
struct ReasonTexts {
  std::string_view key;
  std::string_view zh;
  std::string_view en;
};

// The rows must stand in the order of the LocalOnlyReason enumerators, because texts_of uses the
// enumerator's value as the index. A new reason needs its row at the matching place.
constexpr ReasonTexts reason_texts[] = {
    {"device", "这件事由平板自己处理", "The tablet does this itself"},
    {"pairing", "配对、移除设备、加入或离开团队只能在电脑上做",
     "Pairing or removing devices, and joining or leaving a team, is only done on the computer"},
    {"tokens", "MCP token 只能在电脑上创建和吊销",
     "MCP tokens are only created and revoked on the computer"},
    {"keys", "恢复码和团队密钥只能在电脑上查看和使用",
     "Recovery codes and team keys are only shown and used on the computer"},
    {"mcp_server", "MCP 服务的设置只能在电脑上改",
     "The MCP server's settings are only changed on the computer"},
    {"claude_cli", "Claude Code 的路径和登录只能在电脑上改",
     "Claude Code's path and sign-in are only changed on the computer"},
    {"computer", "这会在电脑上打开程序或写文件，只能在电脑上做",
     "This opens programs or writes files on the computer, so it's only done there"},
    {"unsigned", "从平板回复审批要带设备签名", "Answers from a tablet must be signed"},
    {"settings", "这项设置守护着电脑，只能在电脑上改",
     "This setting guards the computer, so it's only changed there"},
    {"safety", "这项设置守护着数据，这项改动只能在电脑上做",
     "This guards your data, and that change can only be made on the computer"},
    {"secret_target", "保存的密码和密钥只发往保存时的目标：改去向要在电脑上做，或者在这次修改里重新填写",
     "Stored passwords and keys go only where they were saved for: pointing them elsewhere is "
     "done on the computer, or enter them again with this change"},
    {"trust", "信任证书、主机指纹或连接的新目标只能在电脑上做",
     "Trusting a certificate, a host key or a connection's new target is only done on the "
     "computer"},
};
// Ties the number of rows to the last enumerator, `trust`. It checks the count and not the order,
// and an enumerator added after `trust` has to take its place here.
static_assert(std::size(reason_texts) == static_cast<std::size_t>(LocalOnlyReason::trust) + 1);

const ReasonTexts& texts_of(LocalOnlyReason reason) {
  return reason_texts[static_cast<std::size_t>(reason)];
}

TabletAnswer json_answer(std::uint16_t status, const json::value& body) {
  return TabletAnswer{status, base::to_json_text(body), "application/json", {}};
}

// For requests that fail before a method is judged. The body has the form {"error": {"code",
// "message"}} under a real error status, unlike rpc_answer, which reports errors with status 200.
TabletAnswer http_error(std::uint16_t status, std::string_view code, std::string message) {
  return json_answer(status,
                     json::object{{"error", json::object{{"code", code}, {"message", message}}}});
}

// Gives null both for a value that is not an object and for a missing key, so callers need one
// test. The pointer refers into `params` and is good only while that value stays alive and
// unchanged.
const json::value* member(const json::value& params, std::string_view key) {
  const json::object* object = params.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The refused table, then the allowed list, then the default: "tablets.log" gives `pairing`,
// "tree.get" gives no refusal, and an unknown "foo.bar" gives `computer`. No refusal here is not
// yet a permission, since tablet_change_refusal still looks at the parameters.
std::optional<LocalOnlyReason> list_refusal(std::string_view method) {
  for (const auto& row : refused_methods) {
    if (row.method == method) {
      return row.reason;
    }
  }
  if (std::find(std::begin(allowed_methods), std::end(allowed_methods), method) ==
      std::end(allowed_methods)) {
    return R::computer;
  }
  return std::nullopt;
}

// The scope the request will run in: the screen's own workspace.
RequestScope scope_of(Core& core, const ScreenContext& screen) {
  RequestScope scope;
  scope.workspace = screen_workspace(core, screen.workspace_key);
  scope.screen = screen;
  return scope;
}

// judged_mutex protects just the map and is held for the lookup alone. The long wait happens on
// the returned AsyncMutex, after this function has released the map, so a slow change in one
// workspace does not block the lookup for another. The shared pointer gives requests for the same
// workspace id the same lock, which is created at the first request for it.
std::shared_ptr<tunnel::AsyncMutex> judged_lock(Core& core, const std::string& workspace_id) {
  std::lock_guard lock(core.remote.judged_mutex);
  auto& slot = core.remote.judged_changes[workspace_id];
  if (!slot) {
    slot = std::make_shared<tunnel::AsyncMutex>();
  }
  return slot;
}

// A refusal goes into the tablets' connection log too, so the person at the computer sees what a
// tablet tried: an entry of kind "refused" whose outcome is the method.
void log_refusal(const TabletCaller& caller, std::string_view method) {
  // The caller holds the host weakly, so the host may be gone by now; the refusal is then answered
  // without a log entry.
  auto host = caller.host.lock();
  if (!host) {
    return;
  }
  const std::uint64_t id = log_append(*host, "refused", caller.screen.id, caller.screen.name,
                                      caller.channel ? caller.channel->info : json::value(nullptr));
  // Appended and finished in one go, because a refusal has no duration that a later event would
  // end.
  finish_log_entry(*host, id, method, true);
}

// The code and message are the same whichever check failed; the "reason" in the data, such as
// "wrong_decision" or "wrong_extra", tells the cases apart.
RpcError share_signature_error(std::string_view reason) {
  return error_with_data(
      bilingual_error("bad_signature", "这台平板的签名没有通过校验，没有共享",
                      "The tablet's signature didn't verify: nothing was shared"),
      json::object{{"reason", reason}});
}

// The extra a share's decision must carry: {"all": "read"|"write"|null, "members": {...}}.
json::object expected_share_extra(const json::value& params) {
  // The parameters are reduced to the roles "read" and "write" before the comparison: another
  // value for "all" becomes null, and a member with another role is left out. So
  // {"all":"admin","members":{"u1":"read","u2":"none"}} gives
  // {"all":null,"members":{"u1":"read"}}, and the signed extra must have exactly this reduced
  // form.
  const json::value* all = member(params, "all");
  const bool role =
      all && all->is_string() && (all->get_string() == "read" || all->get_string() == "write");
  json::object members;
  if (const json::value* given = member(params, "members"); given && given->is_object()) {
    for (const auto& [key, value] : given->get_object()) {
      if (value.is_string() && (value.get_string() == "read" || value.get_string() == "write")) {
        members[key] = value;
      }
    }
  }
  return json::object{{"all", role ? *all : json::value(nullptr)}, {"members", std::move(members)}};
}

// Succeeds only when the request names a connection, brings a signature the verifier accepts, and
// the signed decision is "allow" with the same roles as the parameters. The first failure ends the
// check, and nothing has been dispatched by then.
std::expected<void, RpcError> check_tablet_share(Core& core, const json::value& params,
                                                 const ScreenContext& screen) {
  const json::value* id = member(params, "id");
  if (!id || !id->is_string()) {
    return std::unexpected(rpc_error("bad_request", "missing id"));
  }
  const json::value* signature = member(params, "signature");
  if (!signature || !signature->is_string() || signature->get_string().empty()) {
    return std::unexpected(
        bilingual_error("signature_required", "从平板共享连接需要这台平板的设备签名",
                        "Sharing a connection from a tablet must be signed by its device key"));
  }
  // The id comes from the same `params` that the handler later runs with, so the connection
  // checked here is the one the call names.
  auto decision = core.approvals.verifier()->verify_decision(screen, signature->get_string(),
                                                             "lanternix.share", id->get_string());
  if (!decision) {
    return std::unexpected(share_signature_error(decision.error()));
  }
  // A signature can verify and still carry another decision, so a verified answer that is not
  // "allow" must be turned away separately.
  if (decision->decision != "allow") {
    return std::unexpected(share_signature_error("wrong_decision"));
  }
  // Compares the whole objects. Boost.JSON ignores the order of keys in doing so, but a missing,
  // additional or different member makes them unequal, so roles changed after signing are noticed.
  if (decision->extra != expected_share_extra(params)) {
    return std::unexpected(share_signature_error("wrong_extra"));
  }
  return {};
}

// Built at the first call and then shared by both dispatch paths; the initialisation of a local
// static is thread-safe, and the reference stays good until the program ends.
const MethodTable& gateway_table() {
  static const MethodTable table = standard_method_table();
  return table;
}

// Must name the same methods as adjust_tablet_result. A method adjusted there but missing here
// would take the text path in handle_tablet_request, and its result would go out unadjusted.
bool result_adjusted(std::string_view method) {
  return method == "app.state" || method == "team.members" || method == "team.invites";
}

// The status is 200 for an error as well: the HTTP exchange worked, and the tablet tells the cases
// apart by "result" or "error" in the body.
TabletAnswer rpc_answer(const RpcResult& result, std::string_view method) {
  if (result) {
    return json_answer(200, json::object{{"result", adjust_tablet_result(method, *result)}});
  }
  return json_answer(200, json::object{{"error", rpc_error_json(result.error())}});
}

} // namespace

// The span refers to a constant table with static storage, so callers may keep it; the same holds
// for the allowed methods below.
std::span<const RefusedMethod> tablet_refused_methods() {
  return refused_methods;
}

std::span<const std::string_view> tablet_allowed_methods() {
  return allowed_methods;
}

std::string_view local_only_key(LocalOnlyReason reason) {
  return texts_of(reason).key;
}

// The language is read at each call, so a switch of language shows in the next text without any
// cached copy to renew.
std::string local_only_text(LocalOnlyReason reason) {
  return std::string(language_is_english() ? texts_of(reason).en : texts_of(reason).zh);
}

// The sentence is for the person and the data for the tablet's program. For "app.copy" in English
// the message is "The tablet does this itself (use Lanternix on the computer)." and the data is
// {"method":"app.copy","reason":"device"}.
RpcError local_only_error(std::string_view method, LocalOnlyReason reason) {
  const std::string text = local_only_text(reason);
  return error_with_data(
      rpc_error("local_only", language_is_english()
                                  ? fmt::format("{} (use Lanternix on the computer).", text)
                                  : fmt::format("{}（在电脑上的 Lanternix 里操作）", text)),
      json::object{{"method", method}, {"reason", local_only_key(reason)}});
}

// Tells a tablet in advance what would be refused, so it need not find out by trying. "refused"
// holds whole methods, and "limits" holds single fields of methods that are otherwise open. The
// texts come from local_only_error, so the announced message is the one a real refusal carries for
// the same reason.
json::object tablet_controls(Core& core, const RequestScope& scope) {
  const auto refusal = [](std::string_view method, LocalOnlyReason reason) {
    return json::object{{"reason", local_only_key(reason)},
                        {"message", local_only_error(method, reason).message}};
  };
  json::object refused;
  for (const auto& row : refused_methods) {
    refused[row.method] = refusal(row.method, row.reason);
  }
  json::object limits;
  for (const MethodLimits& row : tablet_rule_limits(core, scope)) {
    // A rule that always applies moves the method to "refused" and replaces a row already there
    // under that name; its field limits are then not reported.
    if (row.always) {
      refused[row.method] = refusal(row.method, *row.always);
      continue;
    }
    json::object fields;
    for (const FieldLimit& limit : row.fields) {
      json::object field = refusal(row.method, limit.reason);
      field["passes"] = limit.passes;
      fields[limit.field] = std::move(field);
    }
    // A rule row without field limits still gets its entry, as an empty object.
    limits[row.method] = std::move(fields);
  }
  return json::object{{"refused", std::move(refused)}, {"limits", std::move(limits)}};
}

// Takes the result by value, so the edits stay in this copy. Results of other methods, and results
// of an unexpected shape, come back as they were.
json::value adjust_tablet_result(std::string_view method, json::value result) {
  if (method == "app.state") {
    if (auto* object = result.if_object()) {
      (*object)["remote"] = true;
    }
  } else if ((method == "team.members" || method == "team.invites") && result.is_array()) {
    // The pairing codes are removed before the list leaves the computer, in keeping with the
    // refusal of the pairing methods. Erasing a key that is not there does nothing, so elements
    // without a code pass unchanged.
    for (auto& element : result.get_array()) {
      if (auto* object = element.if_object()) {
        object->erase("pairingCode");
      }
    }
  }
  return result;
}

asio::awaitable<TabletAnswer> handle_tablet_request(std::shared_ptr<Core> core, TabletCaller caller,
                                                    TabletRequest request) {
  // The query is cut off before the route is compared: "/rpc?x=1" gives "/rpc". Without a "?" find
  // returns the largest size_t, and the minimum then takes the whole path.
  const std::string path =
      request.path.substr(0, std::min(request.path.find('?'), request.path.size()));
  if (path != "/rpc") {
    co_return http_error(404, "not_found", fmt::format("no route {}", path));
  }
  std::string method_word = request.method;
  // Upper-casing lets "post" pass as well. The parameter is an unsigned char because std::toupper
  // is undefined for negative values, which a plain char can have.
  std::transform(method_word.begin(), method_word.end(), method_word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method_word != "POST") {
    co_return http_error(405, "bad_request", "POST /rpc");
  }
  // A missing body becomes an empty one, which is not valid JSON and so ends in the 400 below.
  const remote::Bytes body = request.body.value_or(remote::Bytes{});
  boost::system::error_code error;
  json::value parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), error);
  if (error) {
    co_return http_error(400, "bad_request", "the body must be JSON {method, params}");
  }
  // Also null when the body is valid JSON but not an object, so a body of [1] is answered with
  // "missing method".
  const json::value* method_value = member(parsed, "method");
  if (!method_value || !method_value->is_string()) {
    co_return http_error(400, "bad_request", "missing method");
  }
  const std::string method(method_value->get_string());
  json::value params = member(parsed, "params") ? *member(parsed, "params") : json::value(nullptr);
  // Absent and null parameters both become an empty object, so the rules and the handler see the
  // same thing for either. Other values, an array for instance, go on unchanged.
  if (params.is_null()) {
    params = json::object();
  }
  // Each screen keeps its own current workspace, under its id.
  // The caller goes along for the checks of the screen's signed decisions.
  ScreenContext screen{caller.screen.id, caller.screen.name, caller.screen.id,
                       std::make_shared<const TabletCaller>(caller),
                       caller.screen.platform.empty()
                           ? std::nullopt
                           : std::optional<std::string>(caller.screen.platform)};
  // Judged and run in one scope: the screen's workspace read once, so a switch of it in between
  // cannot have the rules judge one workspace and the handler change another. In that workspace a
  // judged change runs to its answer before the next is judged, so none is judged against a
  // record another tablet request is still changing.
  RequestScope scope = scope_of(*core, screen);
  // Declared outside the `if` so that the guard lives in the coroutine's frame until it returns,
  // and so covers the judgement, the signature check and the dispatch. For a method that is not
  // such a change it stays empty, and the request does not wait.
  std::optional<tunnel::AsyncMutex::Guard> judged;
  if (tablet_rules_judge_a_change(method)) {
    // The lock is chosen by the workspace in `scope`, the one the call will run in, so changes
    // from tablets in different workspaces do not wait for each other.
    auto lock = judged_lock(*core, current_workspace_id(*core, scope));
    // Waiting here suspends the coroutine and does not block its thread.
    auto held = co_await lock->lock();
    judged.emplace(std::move(held));
  }
  // The lists go first because they need just the name; the parameters are judged only for a
  // method the lists let through. Both steps must stay after the lock above, or a change could be
  // judged against a record that another tablet request is still altering.
  auto refusal = list_refusal(method);
  if (!refusal) {
    refusal = tablet_change_refusal(*core, scope, method, params);
  }
  if (refusal) {
    spdlog::info("remote {} ({}): {} refused, local only", screen.name, screen.screen, method);
    log_refusal(caller, method);
    co_return rpc_answer(std::unexpected(local_only_error(method, *refusal)), method);
  }
  // Checked after the refusals, so a share that is refused anyway gets the local-only error and
  // not one about its signature. It has to come before `params` is moved into the call below.
  if (method == "conn.share") {
    if (auto checked = check_tablet_share(*core, params, screen); !checked) {
      co_return rpc_answer(std::unexpected(std::move(checked.error())), method);
    }
  }
  // Named values: g++ 12 destroys a temporary handed to a coroutine twice.
  Call call{core, std::move(scope), method, std::move(params)};
  // The methods named in result_adjusted need their result as a value that can still be edited
  // before it is turned into text.
  if (result_adjusted(method)) {
    RpcResult result = co_await dispatch(gateway_table(), std::move(call));
    co_return rpc_answer(result, method);
  }
  // Other answers go out as the dispatcher wrote them: a large result is never built as a value.
  RpcText text = co_await dispatch_text(gateway_table(), std::move(call));
  co_return TabletAnswer{200, reply_text(std::move(text)), "application/json", {}};
}

} // namespace lanternix::core
