// The relaxed Extended JSON writer: every MongoDB value that leaves the engine, as JSON.
//
// The form is MongoDB's relaxed Extended JSON v2, except that a 64-bit integer of magnitude
// 2^53 or more travels as {"$numberLong": "<digits>"}, since the front end reads numbers as
// doubles. The writer never fails and keeps every document's key order. `mongo_key_name` is the
// display form of one entry of an index keys document ("a_1", "title_text").
#pragma once

#include "engines/mongo/bson_value.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace lanternix::engines {

boost::json::value relaxed_writer(const BsonValue& value);
boost::json::object document_to_json(const BsonDoc& doc);

// "{}_{}" of the key and the value: a string as itself, an integral value in decimal, anything
// else as the compact JSON text of its relaxed Extended JSON.
std::string mongo_key_name(std::string_view key, const BsonValue& value);

// The UTC text "%Y-%m-%dT%H:%M:%S.mmmZ" of a DateTime in the years 1970 to 9999; none outside.
std::optional<std::string> iso_date_text(std::int64_t millis);

} // namespace lanternix::engines
