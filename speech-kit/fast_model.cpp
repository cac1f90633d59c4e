#include "speech-kit/fast_model.hpp"

#include "speech-kit/reply.hpp"

namespace lanternix::speech {

std::string fast_model_error_text(const FastModelError& error) {
  switch (error.kind) {
  case FastModelError::Kind::Cancelled:
    return "cancelled";
  case FastModelError::Kind::TimedOut:
    return "the fast model did not answer in time";
  case FastModelError::Kind::Failed:
    // Leaves for the return below; with no default case, compilers can warn when a new kind is
    // unhandled.
    break;
  }
  return error.message;
}

std::expected<std::string, FastModelError> NoFastModel::ask(const std::string&, const std::string&,
                                                            const CancelFlag&) {
  return std::unexpected(FastModelError::failed(
      in_language("没有可用的模型来整理", "No model is available to tidy it up")));
}

} // namespace lanternix::speech
