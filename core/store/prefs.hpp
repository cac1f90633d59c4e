// The user's settings record: appearance, the automatic row limit, the agent's model choices, the
// Claude Code program path and the local MCP server's port and switch.
//
// This module gives the record, its defaults, its JSON form (camelCase keys in a fixed order),
// reading it back from JSON and from the stored text, and the shallow patch with its
// corrections, and its loading from and saving to the kv key `prefs`. The record in force lives
// in `Core` under its reader-writer lock.
#pragma once

#include "core/rpc_error.hpp"
#include "core/store/record_reader.hpp"
#include "core/store/store.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

// The automatic row limit of query runs.
struct AutoLimit {
  bool on = true;
  std::uint64_t rows = 500; // 1 to 100000 after a patch

  bool operator==(const AutoLimit&) const = default;
};

struct Prefs {
  std::string theme = "system";        // "system", "light" or "dark" after a patch
  std::string lang = "system";         // the interface's language: "system", "zh", "en"
  boost::json::value accent = "azure"; // accent colour, kept as the interface sent it
  AutoLimit auto_limit;
  bool agent_open = true; // agent panel open
  bool sidebar_collapsed = false;
  boost::json::value model = boost::json::object{{"kind", "claude"}, {"name", "opus"}};
  std::string fast_model = "haiku";       // for short helper tasks
  std::optional<std::string> claude_path; // none lets the program be looked for
  std::uint16_t mcp_port = 7466;          // at least 1024 after a patch
  bool mcp_enabled = true;
  bool confirm_writes_in_test = true; // confirm writes in unprotected environments too
  bool agent_shell = true;            // the agent's tools switch
  bool tools_prompted = false;        // the helper-tools offer was shown once

  bool operator==(const Prefs&) const = default;
};

// encoding and decoding

Prefs prefs_defaults();

// Every field, in the record's order; claudePath null when absent.
boost::json::object prefs_json(const Prefs& prefs);

// Missing fields take their defaults and unknown names are ignored; a field of the wrong type or
// out of its range fails the whole reading. No correction is applied.
Decoded<Prefs> prefs_from_json(const boost::json::value& value);

// The JSON text stored under the kv key `prefs`.
std::string prefs_text(const Prefs& prefs);

// The record from the stored text: none (no row, a failed read) or a text that does not read as
// settings gives the defaults.
Prefs prefs_from_stored(const std::optional<std::string>& text);

// storage

inline constexpr std::string_view prefs_key = "prefs";

// Never fails: a missing row, a store failure or a stored text that does not read as settings
// gives the defaults. No correction is applied.
Prefs load_prefs(Store& store);

// The whole record under `prefs`; a store failure is `store_error`.
Rpc<void> save_prefs(Store& store, const Prefs& prefs);

// patching

// Copies each member of the patch over the record's JSON (a member replaces the whole member of
// that name), reads the result back and corrects out-of-range values. A null patch changes
// nothing but the corrections. A patch that is not an object, or whose merge does not read as
// settings, is "bad_request" "invalid data: {}" and leaves `held` unchanged.
Rpc<void> apply_prefs_patch(Prefs& held, const boost::json::value& patch);

} // namespace lanternix::core
