// Model sets made by the speech tests and benchmark: random files cut into small gzip parts, with
// their manifest, and served by the download-site stand-in.
#pragma once

#include "speech-kit/records.hpp"
#include "testing/peers/speech_site.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lanternix::testing {

using speech::Manifest;

struct TestFile {
  std::string path;
  std::size_t size;
};

struct TestSet {
  Manifest manifest;
  std::map<std::string, std::string> contents; // path → bytes
  std::map<std::string, std::string> parts;    // site path ("/speech/SET/NAME") → gzip bytes
};

// Files of random bytes (seeded by their path), cut into parts of `part_size`.
TestSet make_test_set(const std::string& set, const std::vector<TestFile>& files,
                      std::size_t part_size);

// The manifest as a release that has its model files would carry it: every empty digest filled
// in, made from the file's path and the part's name (so a file kept by a newer set keeps its
// digest), so that the service offers the set instead of saying that this build has none.
Manifest with_release_digests(Manifest manifest);

// Serves every part of the set under "/speech/".
void serve(SpeechSite& site, const TestSet& set);

// Writes the set's files into `folder` as an installed set would hold them (no record).
void lay_out(const TestSet& set, const std::filesystem::path& folder);

} // namespace lanternix::testing
