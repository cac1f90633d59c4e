// The speech request methods: the model status and its download, the licences of the speech
// models and libraries, and the recordings of a dictation (open, pieces, finish, cancel, a whole
// clip). Each reads its parameters on the request's task and runs the service's work as a job
// on the blocking pool; the replies become answers or errors whose data carries the reply's
// status, on which the front end's fallbacks depend.
#pragma once

#include <boost/json/array.hpp>

namespace lanternix::core {

class MethodTable;

void add_speech_methods(MethodTable& table);

// The licences list, twelve rows of {"name", "version", "license", "url", "kind", "notice",
// "file"}.
boost::json::array speech_licenses();

} // namespace lanternix::core
