// The structure of a collection, inferred from the server: its kind and validator, the field
// paths and value types of a sample of up to 1000 documents, embedding-vector fields, and the
// regular and search indexes. Bounded to 500 paths, six levels below a document and the first 50
// elements of each array.
#pragma once

#include "engines/mongo/client.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lanternix::engines {

struct FieldStats {
  static constexpr std::int64_t unseen = 0;
  static constexpr std::int64_t not_vector = -1;

  std::uint64_t presence = 0;                 // sampled documents holding the path
  std::map<std::string, std::uint64_t> types; // type name -> occurrences, in name order
  std::int64_t vector = unseen;               // a dimension above 0 while every value is one
};

struct FieldWalk {
  std::vector<std::string> paths; // in order of first appearance
  std::map<std::string, FieldStats> stats;
  std::uint64_t sample = 0;
};

// Walks one document (depth 0 for a sampled document) into the walk; `counted` holds the paths
// already counted for the current sampled document.
void collect_field_types(FieldWalk& walk, const std::string* prefix, const BsonDoc& doc,
                         std::size_t depth, std::set<std::string>& counted);

// The "fields" array: "_id" first, types by frequency, presence to three decimals; `vectors`
// are the dimensions declared by vector search indexes, which take precedence.
boost::json::array fields_json(const FieldWalk& walk,
                               const std::map<std::string, std::int64_t>& vectors);

// {kind, fields, sample, indexes, searchError, validator, rows}; blocking.
EngineResult<boost::json::value> describe_collection(MongoSession& session,
                                                     const std::string& database,
                                                     const std::string& collection);

} // namespace lanternix::engines
