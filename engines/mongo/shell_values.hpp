// Shell values to BSON: the relaxed tree of engines/mongo/relaxed.hpp as typed BSON values.
//
// Shell constructors (ObjectId, ISODate, NumberLong, UUID, BinData, Timestamp …) and the
// Extended JSON wrappers ({$oid: …}, {$date: …}, {$numberLong: …} …) become typed values; every
// other node maps one to one. Errors are unpositioned Parse errors, since conversion runs after
// reading. Keys and regular expressions holding a NUL character are refused here: BSON stores
// them as C strings, so the server would otherwise receive a different (cut) name.
#pragma once

#include "engines/error.hpp"
#include "engines/mongo/bson_value.hpp"
#include "engines/mongo/relaxed.hpp"

#include <cstdint>
#include <string_view>

namespace lanternix::engines {

// The value tree as BSON; the first failure ends the conversion.
EngineResult<BsonValue> relaxed_to_bson(RelaxedValue value);

// A whole text as one BSON value; an empty or blank text is an empty document.
EngineResult<BsonValue> parse_relaxed(std::string_view text);

// Milliseconds since the Unix epoch of a shell date text (RFC 3339 and the looser forms the
// shell accepts; a text without offset is UTC), or "invalid date {}".
EngineResult<std::int64_t> parse_shell_date(std::string_view text);

} // namespace lanternix::engines
