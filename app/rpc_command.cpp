#include "app/rpc_command.hpp"

#include "app/boot.hpp"
#include "app/shell.hpp"
#include "base/json_text.hpp"
#include "core/core.hpp"

#include <boost/json/object.hpp>

namespace lanternix::app {

namespace json = boost::json;

namespace {

std::string error_text(const core::RpcError& error) {
  return base::to_json_text(core::rpc_error_json(error));
}

core::RpcError unchosen_file() {
  return core::bilingual_error("forbidden", "文件只写到你在保存对话框里选的位置。",
                               "Files are written only where you chose in a save dialog.");
}

} // namespace

boost::asio::awaitable<CommandReply> rpc_command(std::shared_ptr<Shell> shell, json::value args) {
  const auto* object = args.if_object();
  const auto* method = object ? object->if_contains("method") : nullptr;
  if (method == nullptr || !method->is_string()) {
    co_return std::unexpected(
        std::string("invalid args `method` for command `rpc`: expected a string"));
  }
  json::value params = nullptr;
  if (const auto* given = object->if_contains("params")) {
    params = *given;
  }

  if (shell->slot.restart_if_failed()) {
    start_core(shell);
  }
  const auto settled = co_await shell->slot.settled();
  if (const auto* failed = std::get_if<Failed>(&settled)) {
    co_return std::unexpected(error_text(core::rpc_error("boot", failed->text)));
  }
  const auto* ready = std::get_if<Ready>(&settled);
  if (ready == nullptr) {
    co_return std::unexpected(error_text(core::rpc_error("boot", "Lanternix is shutting down")));
  }

  const std::string name(method->as_string());
  if (auto target = requested_file_target(name, params);
      target && !shell->save_grants.granted(*target)) {
    co_return std::unexpected(error_text(unchosen_file()));
  }
  auto answer = co_await core::dispatch_text_in_scope(*shell->methods, ready->core, std::nullopt,
                                                      name, std::move(params));
  if (!answer) {
    co_return std::unexpected(error_text(answer.error()));
  }
  co_return std::move(*answer);
}

} // namespace lanternix::app
