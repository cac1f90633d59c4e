// The packages a person installs, made in a test's folder by the packaging command from this
// build: the folder archive and the Debian package, shipping a given program as bin/lanternix;
// and what a running copy says of the companions its installation lays beside it.
#pragma once

#include "app/tests/desktop_session.hpp"

#include <filesystem>
#include <string>

namespace lanternix::app::testing {

// Runs scripts/package for one format ("tar" or "deb") into `out`; answers the package's path,
// or an empty path after a test failure.
std::filesystem::path make_package(const std::filesystem::path& out, const std::string& format,
                                   const std::filesystem::path& program,
                                   const std::string& version);

// Unpacks a folder archive into `into` as a person would (tar -xzf); answers the folder
// lanternix-VERSION/ it made.
std::filesystem::path unpack_archive(const std::filesystem::path& archive,
                                     const std::filesystem::path& into, const std::string& version);

// Asks a copy installed under `prefix` (the folder above its bin/) where it found its speech
// companions, with no setting pointing there: the speech status says the library lies in
// prefix/lib/lanternix, and every licence row names its text in prefix/share/lanternix/licenses/
// speech, where the text lies, or the address where the text is published.
void expect_speech_companions_found(RunningProgram& program, const std::filesystem::path& prefix);

// Every row of this build's licence list names a text that the installation under `prefix` holds
// in share/lanternix/licenses/speech, or the address where the text is published.
void expect_licence_texts_shipped(const std::filesystem::path& prefix);

} // namespace lanternix::app::testing
