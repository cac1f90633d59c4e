/*
 * Keeps the preferences as one JSON record under a single key, and decodes, loads, saves and
 * patches them. Stored text that is missing or cannot be decoded gives the defaults as a whole,
 * whereas a patch that cannot be decoded is an error. Patching encodes the held record, lays the
 * patch over it, decodes the result and corrects its values. It changes only the record in memory;
 * storing it takes a separate `save_prefs`.
 */
#include "core/store/prefs.hpp"

#include "base/json_text.hpp"
#include "core/store/kv.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

Prefs prefs_defaults() {
  return Prefs{};
}

// Saving and patching both pass through this form and back, so a new field has to be added here
// and in `prefs_from_json` under the same name, or its value is lost on the way.
json::object prefs_json(const Prefs& prefs) {
  json::object out;
  out["theme"] = prefs.theme;
  out["lang"] = prefs.lang;
  out["accent"] = prefs.accent;
  out["autoLimit"] = json::object{{"on", prefs.auto_limit.on}, {"rows", prefs.auto_limit.rows}};
  out["agentOpen"] = prefs.agent_open;
  out["sidebarCollapsed"] = prefs.sidebar_collapsed;
  out["model"] = prefs.model;
  out["fastModel"] = prefs.fast_model;
  out["claudePath"] = prefs.claude_path ? json::value(*prefs.claude_path) : json::value(nullptr);
  out["mcpPort"] = prefs.mcp_port;
  out["mcpEnabled"] = prefs.mcp_enabled;
  out["confirmWritesInTest"] = prefs.confirm_writes_in_test;
  out["agentShell"] = prefs.agent_shell;
  out["toolsPrompted"] = prefs.tools_prompted;
  return out;
}

Decoded<Prefs> prefs_from_json(const json::value& value) {
  auto reader = FieldReader::open(value, "struct Prefs");
  if (!reader) {
    return std::unexpected(reader.error());
  }
  // Starts from the member defaults, which stay wherever the reader assigns nothing.
  Prefs prefs;
  reader->text("theme", prefs.theme);
  reader->text("lang", prefs.lang);
  reader->any("accent", prefs.accent);
  reader->record("autoLimit", "struct AutoLimit", [&](FieldReader& limit) {
    limit.boolean("on", prefs.auto_limit.on);
    limit.unsigned_int("rows", prefs.auto_limit.rows);
  });
  reader->boolean("agentOpen", prefs.agent_open);
  reader->boolean("sidebarCollapsed", prefs.sidebar_collapsed);
  reader->any("model", prefs.model);
  reader->text("fastModel", prefs.fast_model);
  reader->text_or_null("claudePath", prefs.claude_path);
  reader->unsigned_int("mcpPort", prefs.mcp_port);
  reader->boolean("mcpEnabled", prefs.mcp_enabled);
  reader->boolean("confirmWritesInTest", prefs.confirm_writes_in_test);
  reader->boolean("agentShell", prefs.agent_shell);
  reader->boolean("toolsPrompted", prefs.tools_prompted);
  if (auto done = reader->result(); !done) {
    return std::unexpected(done.error());
  }
  return prefs;
}

std::string prefs_text(const Prefs& prefs) {
  return base::to_json_text(prefs_json(prefs));
}

Prefs prefs_from_stored(const std::optional<std::string>& text) {
  if (!text) {
    return prefs_defaults();
  }
  json::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec) {
    return prefs_defaults();
  }
  return prefs_from_json(value).value_or(prefs_defaults());
}

Prefs load_prefs(Store& store) {
  return prefs_from_stored(kv_text(store, prefs_key));
}

Rpc<void> save_prefs(Store& store, const Prefs& prefs) {
  return kv_set_text(store, prefs_key, prefs_text(prefs));
}

namespace {

constexpr std::uint64_t min_rows = 1;
constexpr std::uint64_t max_rows = 100000;
constexpr std::uint16_t min_mcp_port = 1024;

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Adjusts values instead of refusing them. Rows are clamped, so 0 becomes 1 and 250000 becomes
// 100000, but a port below 1024, such as 80, returns to the default port rather than rising to
// 1024. Unknown themes and languages become "system".
void correct(Prefs& prefs) {
  prefs.auto_limit.rows = std::clamp(prefs.auto_limit.rows, min_rows, max_rows);
  if (prefs.mcp_port < min_mcp_port) {
    prefs.mcp_port = Prefs{}.mcp_port;
  }
  if (!one_of(prefs.theme, {"system", "light", "dark"})) {
    prefs.theme = "system";
  }
  if (!one_of(prefs.lang, {"system", "zh", "en"})) {
    prefs.lang = "system";
  }
}

} // namespace

Rpc<void> apply_prefs_patch(Prefs& held, const json::value& patch) {
  json::object merged = prefs_json(held);
  if (const json::object* members = patch.if_object()) {
    // Overlays top-level members only: {"autoLimit":{"rows":50}} replaces the whole `autoLimit`
    // object, so the held `on` is not carried over.
    for (const auto& member : *members) {
      merged[member.key()] = member.value();
    }
  } else if (!patch.is_null()) {
    // Null counts as an empty patch and goes on to be decoded and corrected; any other non-object,
    // such as 5 or a list, ends here.
    return std::unexpected(
        invalid_data("invalid type: " + json_kind_text(patch) + ", expected a map"));
  }
  auto patched = prefs_from_json(merged);
  if (!patched) {
    return std::unexpected(invalid_data(patched.error()));
  }
  correct(*patched);
  // The only write to `held`, placed after the last step that can fail, so an error leaves the
  // record as it was.
  held = std::move(*patched);
  return {};
}

} // namespace lanternix::core
