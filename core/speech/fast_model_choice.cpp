#include "core/speech/fast_model_choice.hpp"

#include "agent/child_env.hpp"
#include "agent/messages/stream.hpp"
#include "core/accounts/account_hooks.hpp"
#include "core/accounts/account_view.hpp"
#include "core/core.hpp"
#include "core/speech/speech_service.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <shared_mutex>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
using speech::FastModelError;

std::expected<std::string, FastModelError>
CustomEndpointRunner::ask(const std::string& system, const std::string& user,
                          const speech::CancelFlag& cancel) {
  using Answer = std::expected<std::string, agent::AgentError>;
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = promise->get_future();
  auto stop = std::make_shared<asio::cancellation_signal>();
  agent::messages::ModelEndpoint endpoint{endpoint_.base_url, endpoint_.api_key, endpoint_.model,
                                          std::nullopt};
  asio::co_spawn(
      executor_,
      agent::messages::messages_request_body(time_limit_, std::move(endpoint), system, user, 2048),
      asio::bind_cancellation_slot(
          stop->slot(), [promise, stop](std::exception_ptr failed, Answer answer) {
            if (failed) {
              answer = std::unexpected(agent::AgentError(agent::Cancelled{}));
            }
            promise->set_value(std::move(answer));
          }));
  while (answered.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (cancel.is_cancelled()) {
      // The request is dropped on its own runtime; its answer, if any, goes nowhere.
      asio::post(executor_, [stop] { stop->emit(asio::cancellation_type::terminal); });
      return std::unexpected(FastModelError::cancelled());
    }
  }
  auto answer = answered.get();
  if (answer) {
    return std::move(*answer);
  }
  if (std::holds_alternative<agent::TimedOut>(answer.error())) {
    return std::unexpected(FastModelError::timed_out());
  }
  return std::unexpected(FastModelError::failed(agent::agent_error_text(answer.error())));
}

std::shared_ptr<speech::FastModel> fast_model_for(Core& core, SpeechService& service,
                                                  const RequestScope& scope,
                                                  asio::any_io_executor executor) {
  json::value choice;
  {
    std::shared_lock lock(core.prefs_mutex);
    choice = effective_model_choice(core, scope, core.prefs);
  }
  const auto* object = choice.if_object();
  const auto* kind = object ? object->if_contains("kind") : nullptr;
  if (kind && kind->is_string() && kind->get_string() == "custom") {
    const auto* id = object->if_contains("id");
    auto endpoint = model_endpoint_by_id(
        core, id && id->is_string() ? std::string_view(id->get_string()) : std::string_view());
    if (!endpoint) {
      return std::make_shared<speech::NoFastModel>();
    }
    return std::make_shared<CustomEndpointRunner>(std::move(executor), std::move(*endpoint));
  }
  AccountEntry account;
  {
    auto workspace = current_workspace(core, scope);
    account = resolve_claude_account(core, *workspace, choice).second;
  }
  speech::EnvironmentPairs environment;
  std::string program = "claude";
  if (service.claude_override) {
    if (account.config_dir && !account.config_dir->empty()) {
      environment.emplace_back("CLAUDE_CONFIG_DIR", *account.config_dir);
    }
  } else {
    auto launch = claude_launch_config(core, account);
    if (!launch || !claude_logged_in(core, account)) {
      return std::make_shared<speech::NoFastModel>();
    }
    program = agent::valid_utf8(launch->program);
    if (launch->config_dir) {
      environment.emplace_back("CLAUDE_CONFIG_DIR", *launch->config_dir);
    }
    if (auto path = agent::child_path(program)) {
      environment.emplace_back("PATH", *path);
    }
  }
  return service.claude_runners.runner_for(
      speech::speech_claude_settings(std::move(program), std::move(environment), std::nullopt),
      service.data_dir, service.claude_override);
}

} // namespace lanternix::core
