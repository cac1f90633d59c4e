// The speech request methods: the model status and its download, the licences of the speech
// models and libraries, and the recordings of a dictation (open, pieces, finish, cancel, a whole
// clip). Each reads its parameters on the request's task and runs the service's work as a job
// on the blocking pool; the replies become answers or errors whose data carries the reply's
// status, on which the front end's fallbacks depend.
#pragma once

#include <boost/json/array.hpp>
#include <filesystem>

namespace lanternix::core {

class MethodTable;

void add_speech_methods(MethodTable& table);

// The licences list, twelve rows of {"name", "version", "license", "url", "kind", "notice",
// "file"}, "file" being the text's path in the licence folder, or the address where a text that
// no package of the speech library carries is published.
boost::json::array speech_licenses();
// Where the program's package lays the licence texts of speech input:
// share/lanternix/licenses/speech beside the program's bin folder.
std::filesystem::path speech_licence_folder();

} // namespace lanternix::core
