// A saved MongoDB aggregation pipeline: the body of a workspace object of kind "pipeline", its
// JSON form, the items of a collection's listing and the order they are listed in.
//
// Storing, sealing and sharing the object belong to the workspace layer; turning the stages text
// into Extended JSON belongs to the MongoDB engine, so an item is built from stages already
// converted.
#pragma once

#include "core/store/record_reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct PipelineBody {
  std::string conn_id; // the connection the pipeline belongs to
  std::string db;      // may be empty
  std::string coll;    // may be empty
  std::string name;    // the name the user gave it
  std::string stages;  // the pipeline exactly as typed: relaxed JSON text of a list of stages
  std::optional<std::string> updated_by; // user id of who saved it last

  bool operator==(const PipelineBody&) const = default;
};

// Keys connId, db, coll, name, stages, then updatedBy only when known.
boost::json::object pipeline_body_json(const PipelineBody& body);

// Every member but updatedBy is required ("missing field `{}`"); updatedBy may be missing or
// null; other names are ignored.
Decoded<PipelineBody> pipeline_body_from_json(const boost::json::value& value);

// The same from the body's JSON text, where a member given twice also fails
// ("duplicate field `{}`").
Decoded<PipelineBody> pipeline_body_from_text(std::string_view text);

// One element of a collection's listing: id, name, stages (the parsed stages), source (the
// stored stages text), updatedBy (text or null), updatedAt (the object's stored time text).
boost::json::object pipeline_item(std::string_view id, const PipelineBody& body,
                                  boost::json::value stages, std::string_view updated_at);

// Stable sort by "name": entries whose name is not a text first, in their order, then the others
// in ascending byte order of the name (so "B" before "a").
void sort_pipeline_items(boost::json::array& items);

} // namespace lanternix::core
