// The fast language model that tidies transcripts and judges the user's edits, behind one small
// interface: the Claude Code runner, a custom Anthropic-protocol endpoint, or no model at all.
//
// `ask` blocks the calling thread (a blocking job or a speech thread, never a worker of the
// asynchronous runtime) until it has an answer or an error; it watches the cancel flag while it
// waits. `prewarm` lets a runner get ready for a system prompt it will soon be asked with.
#pragma once

#include "speech-kit/cancel.hpp"

#include <expected>
#include <memory>
#include <string>

namespace lanternix::speech {

struct FastModelError {
  enum class Kind { Cancelled, TimedOut, Failed };
  Kind kind;
  std::string message; // Failed

  static FastModelError cancelled() { return {Kind::Cancelled, {}}; }
  static FastModelError timed_out() { return {Kind::TimedOut, {}}; }
  static FastModelError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
};

// "cancelled", "the fast model did not answer in time", or the failure's message.
std::string fast_model_error_text(const FastModelError& error);

class FastModel {
public:
  virtual ~FastModel() = default;
  virtual std::expected<std::string, FastModelError>
  ask(const std::string& system, const std::string& user, const CancelFlag& cancel) = 0;
  virtual void prewarm(const std::string& system) = 0;
};

// Every question fails with the no-model message in the user's language, read when asked.
class NoFastModel final : public FastModel {
public:
  std::expected<std::string, FastModelError> ask(const std::string&, const std::string&,
                                                 const CancelFlag&) override;
  void prewarm(const std::string&) override {}
};

} // namespace lanternix::speech
