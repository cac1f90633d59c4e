/*
 * Converts a saved pipeline between its record, its JSON body and its entry in a listing, and
 * sorts such entries by name. Decoding from text checks syntax and duplicate names, then hands the
 * parsed value to `pipeline_body_from_json`, so both ways in share the same member rules.
 */
#include "core/store/pipeline.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

json::object pipeline_body_json(const PipelineBody& body) {
  json::object out;
  out["connId"] = body.conn_id;
  out["db"] = body.db;
  out["coll"] = body.coll;
  out["name"] = body.name;
  out["stages"] = body.stages;
  if (body.updated_by) {
    out["updatedBy"] = *body.updated_by;
  }
  return out;
}

Decoded<PipelineBody> pipeline_body_from_json(const json::value& value) {
  auto reader = FieldReader::open(value, "struct PipelineBody");
  if (!reader) {
    return std::unexpected(reader.error());
  }
  PipelineBody body;
  // These calls are not checked one by one; a failure shows up in `result()`, so `body` must not
  // be used before that test.
  reader->required_text("connId", body.conn_id);
  reader->required_text("db", body.db);
  reader->required_text("coll", body.coll);
  reader->required_text("name", body.name);
  reader->required_text("stages", body.stages);
  reader->text_or_null("updatedBy", body.updated_by);
  if (auto done = reader->result(); !done) {
    return std::unexpected(done.error());
  }
  return body;
}

Decoded<PipelineBody> pipeline_body_from_text(std::string_view text) {
  json::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  // This needs the text, because the parsed object no longer shows duplicates: Boost.JSON keeps
  // the last of equal names, so {"db":"a","db":"b"} would pass as b.
  if (auto duplicate = duplicate_top_level_key(text)) {
    return std::unexpected("duplicate field `" + *duplicate + "`");
  }
  return pipeline_body_from_json(value);
}

json::object pipeline_item(std::string_view id, const PipelineBody& body, json::value stages,
                           std::string_view updated_at) {
  json::object out;
  out["id"] = id;
  out["name"] = body.name;
  out["stages"] = std::move(stages);
  out["source"] = body.stages;
  out["updatedBy"] = body.updated_by ? json::value(*body.updated_by) : json::value(nullptr);
  out["updatedAt"] = updated_at;
  return out;
}

void sort_pipeline_items(json::array& items) {
  auto name_of = [](const json::value& item) -> const json::string* {
    const json::object* object = item.if_object();
    const json::value* name = object != nullptr ? object->if_contains("name") : nullptr;
    return name != nullptr ? name->if_string() : nullptr;
  };
  std::stable_sort(items.begin(), items.end(), [&](const json::value& a, const json::value& b) {
    const json::string* left = name_of(a);
    const json::string* right = name_of(b);
    if (left == nullptr || right == nullptr) {
      // True only when the left entry alone lacks a text name. Two nameless entries must compare
      // as equal, or the strict weak ordering that `std::stable_sort` requires would break.
      return left == nullptr && right != nullptr;
    }
    // char_traits<char> compares as unsigned bytes, so this is UTF-8 byte order.
    return std::string_view(*left) < std::string_view(*right);
  });
}

} // namespace lanternix::core
