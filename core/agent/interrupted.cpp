/*
 * Finds the conversations whose last stored message is the user's and appends an assistant message
 * to each, in the interface language.
 */
#include "core/agent/interrupted.hpp"

#include "agent/lang.hpp"
#include "core/agent/agent_turn.hpp"
#include "core/core.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/text.hpp"

namespace lanternix::core {

void close_interrupted_turns(Core& core) {
  // The json_valid test guards the other two functions, which raise an error on malformed text.
  // '$[#-1]' is the last array element; an empty array gives NULL there and is not selected.
  auto tabs = core.store.query(
      "SELECT tab_id FROM chats WHERE json_valid(data) AND json_type(data) = 'array' AND "
      "json_extract(data, '$[#-1].role') = 'user'",
      [](const sqlite::Statement& row) { return row.column_text(0); });
  if (!tabs) {
    return;
  }
  const std::string interrupted = agent::pick("Lanternix 停止时，这条回复中断了",
                                              "This reply was interrupted when Lanternix stopped");
  for (const std::string& tab : *tabs) {
    auto loaded = load_chat(core.store, tab);
    if (!loaded) {
      continue;
    }
    loaded->messages.push_back(assistant_message(new_id(), {}, interrupted));
    (void)save_chat(core.store, tab, loaded->messages, std::nullopt, std::nullopt);
  }
}

} // namespace lanternix::core
