/*
 * Turns each line of the child's output into zero or more agent events, choosing a handler by the
 * line's `type` and keeping in the caller's `CliStreamState` what later lines need. The same text
 * can come twice, as deltas and again in a whole assistant message; ids noted at `message_start`
 * tell the second copy apart. Tools are entered from assistant lines and closed from user lines,
 * which take the name and start time from that entry. A result line is stored without an event.
 * The lines of a turn must therefore pass through one state in the order they arrive.
 */
#include "agent/stream.hpp"

#include "agent/summary.hpp"

#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

namespace lanternix::agent {

namespace json = boost::json;

namespace {

// The result is a view into `text`, so it lives no longer than the caller's buffer.
std::string_view trim_unicode(std::string_view text) {
  // ASCII white space and the common Unicode spaces a line could carry.
  static constexpr std::string_view spaces[] = {
      " ",  "\t",       "\n",           "\v",           "\f",
      "\r", "\xC2\xA0", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE3\x80\x80"};
  bool changed = true;
  // Passes repeat until one removes nothing, since different spaces can be mixed: for U+3000
  // followed by a blank, the first pass takes the U+3000 and only the second takes the blank.
  while (changed && !text.empty()) {
    changed = false;
    for (auto s : spaces) {
      if (text.starts_with(s)) {
        text.remove_prefix(s.size());
        changed = true;
      }
      if (text.ends_with(s)) {
        text.remove_suffix(s.size());
        changed = true;
      }
    }
  }
  return text;
}

// A missing key and a value that is not a string both give nullopt, which compares unequal to
// every literal, so callers can test `type == "text"` without checking first.
std::optional<std::string> text_of(const json::object& object, std::string_view key) {
  auto* v = object.if_contains(key);
  if (v && v->is_string()) {
    return std::string(v->get_string());
  }
  return std::nullopt;
}

std::uint64_t count_of(const json::object& object, std::string_view key) {
  auto* v = object.if_contains(key);
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both
  // kinds must be accepted. A negative, fractional or missing count becomes 0.
  if (v && v->is_uint64()) {
    return v->get_uint64();
  }
  if (v && v->is_int64() && v->get_int64() >= 0) {
    return static_cast<std::uint64_t>(v->get_int64());
  }
  return 0;
}

std::optional<double> number_of(const json::value& v) {
  if (v.is_double()) {
    return v.get_double();
  }
  // A cost written without a fraction, such as 0 or 2, is parsed as an integer and would be lost
  // if only doubles were read.
  if (v.is_int64()) {
    return static_cast<double>(v.get_int64());
  }
  if (v.is_uint64()) {
    return static_cast<double>(v.get_uint64());
  }
  return std::nullopt;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // Clamped before the cast, because a negative count would turn into a huge unsigned one. Part
  // milliseconds are dropped: 1.9 ms gives 1.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

void handle_init(CliStreamState& state, const json::object& line, std::vector<AgentEvent>& out) {
  if (auto id = text_of(line, "session_id")) {
    state.session_id = *id;
    // A further init line may still replace the stored id, but the session event goes out once per
    // state.
    if (!state.init_seen) {
      state.init_seen = true;
      out.emplace_back(SessionEvent{*id});
    }
  }
  auto* servers = line.if_contains("mcp_servers");
  if (!servers || !servers->is_array()) {
    return;
  }
  for (const auto& item : servers->get_array()) {
    auto* server = item.if_object();
    // An entry without a name compares unequal too and is skipped, so other servers' troubles are
    // not recorded here.
    if (!server || text_of(*server, "name") != state.mcp_server_name) {
      continue;
    }
    auto status = text_of(*server, "status");
    // Any other status leaves an earlier `mcp_failure` as it was.
    if (status == "needs-auth" || status == "needs_auth" || status == "failed") {
      state.mcp_failure = *status;
    }
  }
}

void handle_assistant(CliStreamState& state, const json::object& line,
                      std::vector<AgentEvent>& out) {
  auto* message_value = line.if_contains("message");
  auto* message = message_value ? message_value->if_object() : nullptr;
  if (!message) {
    return;
  }
  auto id = text_of(*message, "id");
  // A message without an id counts as not streamed, so its text is emitted rather than lost.
  const bool seen = id && state.streamed_message_ids.contains(*id);
  auto* content = message->if_contains("content");
  if (!content || !content->is_array()) {
    return;
  }
  for (const auto& item : content->get_array()) {
    auto* block = item.if_object();
    if (!block) {
      continue;
    }
    auto type = text_of(*block, "type");
    if (type == "text") {
      auto text = text_of(*block, "text");
      // For a streamed message the deltas have already been added to `state.text` and sent out;
      // taking the block again would double both.
      if (!seen && text && !text->empty()) {
        state.text += *text;
        out.emplace_back(TextEvent{*text});
      }
    } else if (type == "thinking") {
      auto thinking = text_of(*block, "thinking");
      // Thinking goes out as an event but never into `state.text`.
      if (!seen && thinking && !thinking->empty()) {
        out.emplace_back(ThinkingEvent{*thinking});
      }
    } else if (type == "tool_use" || type == "server_tool_use") {
      auto tool_id = text_of(*block, "id");
      // `seen` is not consulted for tools, because the delta handler emits none: they must be
      // picked up here even from a streamed message. Repeats are caught by tool id instead.
      if (!tool_id || tool_id->empty() || state.started_tools.contains(*tool_id)) {
        continue;
      }
      auto name = tool_display_name(text_of(*block, "name").value_or(""));
      auto* input = block->if_contains("input");
      state.started_tools.emplace(*tool_id, StartedTool{name, std::chrono::steady_clock::now()});
      // A call without input is reported with an empty object, so receivers need no case for a
      // missing one.
      out.emplace_back(
          ToolStartEvent{*tool_id, name, input ? *input : json::value(json::object{})});
    }
  }
}

// Takes the whole value, not its object, because `find_pointer` is a member of `json::value`.
void handle_user(CliStreamState& state, const json::value& line, std::vector<AgentEvent>& out) {
  boost::system::error_code ec;
  // With an error code the lookup returns null for a missing step instead of throwing; content
  // that is a plain string holds no tool results and is left alone.
  auto* content = line.find_pointer("/message/content", ec);
  if (!content || !content->is_array()) {
    return;
  }
  for (const auto& item : content->get_array()) {
    auto* block = item.if_object();
    if (!block || text_of(*block, "type") != "tool_result") {
      continue;
    }
    auto id = text_of(*block, "tool_use_id");
    // Only the first result for an id produces an end event.
    if (!id || id->empty() || state.ended_tools.contains(*id)) {
      continue;
    }
    std::string name;
    // A result whose start was not recorded is still reported, with an empty name and a duration
    // of about 0 ms.
    auto start = std::chrono::steady_clock::now();
    if (auto found = state.started_tools.find(*id); found != state.started_tools.end()) {
      name = found->second.name;
      start = found->second.start;
    }
    auto* is_error = block->if_contains("is_error");
    // Only a boolean true marks failure; a missing or oddly typed flag counts as success.
    const bool ok = !(is_error && is_error->is_bool() && is_error->get_bool());
    auto output = tool_output_value(block->if_contains("content"));
    // The summary must be made before `output` is moved into the event below.
    auto summary = tool_end_summary(name, output, ok);
    state.ended_tools.insert(*id);
    out.emplace_back(ToolEndEvent{*id, name, summary, std::move(output), elapsed_ms(start), ok});
  }
}

void handle_stream_event(CliStreamState& state, const json::object& line,
                         std::vector<AgentEvent>& out) {
  auto* event_value = line.if_contains("event");
  auto* event = event_value ? event_value->if_object() : nullptr;
  if (!event) {
    return;
  }
  auto type = text_of(*event, "type");
  if (type == "content_block_delta") {
    auto* delta_value = event->if_contains("delta");
    auto* delta = delta_value ? delta_value->if_object() : nullptr;
    if (!delta) {
      return;
    }
    auto delta_type = text_of(*delta, "type");
    if (delta_type == "text_delta") {
      if (auto text = text_of(*delta, "text"); text && !text->empty()) {
        state.text += *text;
        out.emplace_back(TextEvent{*text});
      }
    } else if (delta_type == "thinking_delta") {
      if (auto thinking = text_of(*delta, "thinking"); thinking && !thinking->empty()) {
        out.emplace_back(ThinkingEvent{*thinking});
      }
    }
  } else if (type == "message_start") {
    // Counted even when the message carries no id, since the request was made all the same.
    ++state.model_requests;
    boost::system::error_code ec;
    auto* id = event_value->find_pointer("/message/id", ec);
    if (id && id->is_string()) {
      // Noted before the message's deltas arrive, so that `handle_assistant` can recognise the
      // complete copy later.
      state.streamed_message_ids.insert(std::string(id->get_string()));
    }
  }
}

// Sums the per-model costs when that object is present and otherwise takes the total. With costs
// of 0.02 and 0.03 and a total of 0.5, the result is 0.05.
std::optional<double> result_cost(const json::object& line) {
  if (auto* since = line.if_contains("model_usage_since_last_result");
      since && since->is_object()) {
    double sum = 0;
    for (const auto& member : since->get_object()) {
      auto* model = member.value().if_object();
      auto* cost = model ? model->if_contains("costUSD") : nullptr;
      if (auto n = cost ? number_of(*cost) : std::nullopt) {
        sum += *n;
      }
    }
    // An object without usable costs gives 0, not the total: its mere presence decides.
    return sum;
  }
  if (auto* total = line.if_contains("total_cost_usd")) {
    return number_of(*total);
  }
  return std::nullopt;
}

CliResult read_result(const json::object& line) {
  CliResult r;
  auto* usage = line.if_contains("usage");
  r.usage = usage ? read_usage(*usage) : Usage{};
  // Set after `read_usage`, whose result replaces the whole `usage` and carries no cost.
  r.usage.cost = result_cost(line);
  r.subtype = text_of(line, "subtype").value_or("");
  if (auto* errors = line.if_contains("errors"); errors && errors->is_array()) {
    for (const auto& e : errors->get_array()) {
      // Errors that are objects are reduced to their message where one is found, so the list holds
      // plain texts.
      r.errors.push_back(e.is_string() ? std::string(e.get_string()) : value_error_text(e));
    }
  }
  r.result = text_of(line, "result");
  r.stop_reason = text_of(line, "stop_reason");
  r.session_id = text_of(line, "session_id");
  auto* is_error = line.if_contains("is_error");
  r.is_error = is_error && is_error->is_bool() && is_error->get_bool();
  return r;
}

} // namespace

CliStreamState new_stream_state() {
  return CliStreamState{};
}

std::vector<AgentEvent> parse_stream_line(CliStreamState& state, std::string_view line) {
  std::vector<AgentEvent> out;
  const auto trimmed = trim_unicode(line);
  if (trimmed.empty()) {
    return out;
  }
  boost::system::error_code ec;
  auto value = json::parse(trimmed, ec);
  // Output that is not JSON is no failure of the turn: it is logged, cut to 200 characters, and
  // gives no events.
  if (ec) {
    spdlog::debug("claude: non-JSON line: {}", truncate_chars(trimmed, 200));
    return out;
  }
  auto* object = value.if_object();
  if (!object) {
    return out;
  }
  // Lines belonging to a parent tool call are dropped before they touch the state, which keeps
  // their text, tools and results out of the turn's own. An explicit null counts as no parent.
  if (auto* parent = object->if_contains("parent_tool_use_id"); parent && !parent->is_null()) {
    return out;
  }
  // The first non-empty id on any line kind is kept, so the id is known even without an init line.
  // No event is sent for it here.
  if (auto id = text_of(*object, "session_id"); id && !id->empty() && !state.session_id) {
    state.session_id = *id;
  }
  auto type = text_of(*object, "type");
  if (type == "system") {
    const auto subtype = text_of(*object, "subtype");
    if (subtype == "init") {
      handle_init(state, *object, out);
    } else if (subtype == "api_retry") {
      ++state.model_requests; // a request sent again, answered by no stream
    }
  } else if (type == "assistant") {
    handle_assistant(state, *object, out);
  } else if (type == "user") {
    handle_user(state, value, out);
  } else if (type == "stream_event") {
    handle_stream_event(state, *object, out);
  } else if (type == "result") {
    // A later result line replaces an earlier one.
    state.result = read_result(*object);
  }
  return out;
}

// The order is that of an unordered map, so callers must not read it as start order.
std::vector<std::pair<std::string, std::string>> unfinished_tools(const CliStreamState& state) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, tool] : state.started_tools) {
    if (!state.ended_tools.contains(id)) {
      out.emplace_back(id, tool.name);
    }
  }
  return out;
}

std::string result_error_text(const CliResult& result) {
  if (result.result) {
    auto trimmed = trim_unicode(*result.result);
    // A result of nothing but white space is passed over in favour of the errors.
    if (!trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  if (!result.errors.empty()) {
    std::string out;
    for (std::size_t i = 0; i < result.errors.size(); ++i) {
      // Errors "a" and "b" give "a; b".
      out += (i ? "; " : "") + result.errors[i];
    }
    return out;
  }
  return "claude reported an error (" + result.subtype + ")";
}

Usage read_usage(const json::value& usage) {
  Usage out;
  auto* object = usage.if_object();
  // Anything but an object yields a default `Usage`, not an error.
  if (!object) {
    return out;
  }
  out.input_tokens = count_of(*object, "input_tokens");
  out.output_tokens = count_of(*object, "output_tokens");
  out.cache_read_input_tokens = count_of(*object, "cache_read_input_tokens");
  out.cache_creation_input_tokens = count_of(*object, "cache_creation_input_tokens");
  return out;
}

json::array cli_user_content(std::string_view text, const json::array& blocks) {
  json::array out;
  // The text block comes first and is added even when `text` is empty; the given blocks follow in
  // their order.
  out.push_back(json::object{{"type", "text"}, {"text", text}});
  for (const auto& block : blocks) {
    out.push_back(block);
  }
  return out;
}

std::string tool_display_name(std::string_view name) {
  // At most one prefix is removed, and other names pass unchanged. `tool_end_summary` compares
  // against the shortened form, so "mcp__lanx__propose_query" must arrive there as
  // "propose_query".
  for (std::string_view prefix : {"mcp__lanx__", "mcp__lanternix__"}) {
    if (name.starts_with(prefix)) {
      return std::string(name.substr(prefix.size()));
    }
  }
  return std::string(name);
}

} // namespace lanternix::agent
