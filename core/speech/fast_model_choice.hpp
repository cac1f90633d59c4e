// Which fast model speech input asks: it follows the model choice of the request's workspace.
// A Claude Code account runs Claude Code under that account with the alias "haiku"; a custom
// Anthropic-protocol endpoint is asked directly with its own model id; when neither can be used
// (the endpoint is gone, Claude Code is missing or signed out) the model is `NoFastModel`, whose
// failure shows only when a tidy-up or a learning step asks it.
#pragma once

#include "core/accounts/models.hpp"
#include "core/scope.hpp"
#include "speech-kit/fast_model.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

namespace lanternix::core {

struct Core;
class SpeechService;

// Asks the endpoint on the runtime of `executor` while the calling thread (never one of the
// runtime's workers) waits, looking at the cancel flag every 50 ms.
class CustomEndpointRunner final : public speech::FastModel {
public:
  CustomEndpointRunner(boost::asio::any_io_executor executor, ModelEndpoint endpoint,
                       std::chrono::milliseconds time_limit = std::chrono::seconds(30))
      : executor_(std::move(executor)), endpoint_(std::move(endpoint)), time_limit_(time_limit) {}

  std::expected<std::string, speech::FastModelError> ask(const std::string& system,
                                                         const std::string& user,
                                                         const speech::CancelFlag& cancel) override;
  void prewarm(const std::string&) override {}

private:
  boost::asio::any_io_executor executor_;
  ModelEndpoint endpoint_;
  std::chrono::milliseconds time_limit_;
};

// Runs on the runtime inside the request (it reads the request's workspace); never fails.
std::shared_ptr<speech::FastModel> fast_model_for(Core& core, SpeechService& service,
                                                  const RequestScope& scope,
                                                  boost::asio::any_io_executor executor);

} // namespace lanternix::core
