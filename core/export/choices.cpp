#include "core/export/choices.hpp"

#include <algorithm>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace {

// The dialog's own answer, with its chosen path remembered.
boost::asio::awaitable<RpcResult> dialog_remembering(const MethodArm& dialog, SaveChoices& choices,
                                                     Call& call) {
  auto answer = co_await dialog(call);
  if (answer && answer->is_object()) {
    if (const auto* path = answer->get_object().if_contains("path");
        path != nullptr && path->is_string()) {
      choices.remember(std::string(path->get_string()));
    }
  }
  co_return answer;
}

} // namespace

void SaveChoices::remember(std::string path, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(choices_, [&](const Choice& choice) { return choice.path == path; });
  choices_.push_back(Choice{std::move(path), now});
  if (choices_.size() > kept) {
    choices_.erase(choices_.begin(), choices_.end() - kept);
  }
}

bool SaveChoices::take(std::string_view path, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(choices_, [&](const Choice& choice) { return now - choice.at > lifetime; });
  auto found = std::find_if(choices_.begin(), choices_.end(),
                            [&](const Choice& choice) { return choice.path == path; });
  if (found == choices_.end()) {
    return false;
  }
  choices_.erase(found);
  return true;
}

void remember_save_choices(MethodTable& table, std::shared_ptr<SaveChoices> choices) {
  const auto* arm = table.find("app.saveDialog");
  const MethodArm* dialog = arm ? std::get_if<MethodArm>(arm) : nullptr;
  if (dialog == nullptr) {
    return;
  }
  table.add("app.saveDialog", [inner = *dialog, choices = std::move(choices)](Call& call) {
    return dialog_remembering(inner, *choices, call);
  });
}

} // namespace lanternix::core
