/*
 * Holds the speech records to exact texts: what a manifest's JSON may look like, which words a bad
 * one fails with, and how the small state files are written. One helper builds a complete manifest
 * around a single part, so a case differs from a readable text just in the piece it passes. The
 * built-in manifests are written out and read back, and their sizes are added up from parts to
 * files to the whole set.
 */
#include "speech-kit/builtin_sets.hpp"
#include "speech-kit/records.hpp"

#include <gtest/gtest.h>

namespace lanternix::speech {
namespace {

constexpr std::string_view good_part =
    R"({"name":"00-00.gz","offset":0,"size":5,"sha256":"a","packed":9,"packed_sha256":"b"})";

// The part is pasted in as raw JSON, so a case can pass an object, an array or a bare string. The
// tail lands after the closing bracket of `files`; an empty tail still leaves valid JSON, only
// without `licenses`.
std::string manifest_with(std::string_view part, std::string_view tail = R"(,"licenses":[])") {
  return std::string(R"({"set":"t","created":"2026-01-01T00:00:00Z","size":5,"packed":9,)") +
         R"("files":[{"path":"f","size":5,"sha256":"a","parts":[)" + std::string(part) + "]}]" +
         std::string(tail) + "}";
}

TEST(SpeechRecords, ManifestTextsReadOrFailWithTheReadersWords) {
  // A part reads as a keyed object or as an array of its seven values in order. The keyed form may
  // leave out `set` and may carry unknown keys such as `extra`, but the array form must have all
  // seven: six values fail although just the optional last one is absent.
  const struct {
    std::string text;
    std::string error; // empty: reads
  } cases[] = {
      {manifest_with(good_part), ""},
      {manifest_with(
           R"({"name":"p","offset":0,"size":5,"sha256":"a","packed":9,"packed_sha256":"b","set":"old","extra":[1]})"),
       ""},
      {manifest_with(R"(["p",0,5,"a",9,"b","old"])"), ""},
      {manifest_with(good_part, ""), "missing field `licenses`"},
      {manifest_with(
           R"({"name":"p","offset":0,"offset":1,"size":5,"sha256":"a","packed":9,"packed_sha256":"b"})"),
       "duplicate field `offset`"},
      {manifest_with(
           R"({"name":"p","offset":-1,"size":5,"sha256":"a","packed":9,"packed_sha256":"b"})"),
       "invalid value: integer `-1`, expected u64"},
      {manifest_with(
           R"({"name":"p","offset":1.5,"size":5,"sha256":"a","packed":9,"packed_sha256":"b"})"),
       "invalid type: floating point `1.5`, expected u64"},
      {manifest_with(R"(["p",0,5,"a",9,"b"])"),
       "invalid length 6, expected struct Part with 7 elements"},
      {manifest_with(R"("p")"), "invalid type: string \"p\", expected struct Part"},
  };
  for (const auto& each : cases) {
    const auto read = read_manifest(each.text);
    if (each.error.empty()) {
      EXPECT_TRUE(read.has_value()) << each.text << ": " << (read ? "" : read.error());
    } else {
      // Fatal on purpose: asking a result that holds a value for its error is undefined, so the
      // test must stop here.
      ASSERT_FALSE(read.has_value()) << each.text;
      EXPECT_EQ(read.error(), each.error);
    }
  }
  const auto with_set = read_manifest(manifest_with(R"(["p",0,5,"a",9,"b","old"])"));
  ASSERT_TRUE(with_set.has_value());
  EXPECT_EQ(with_set->files[0].parts[0].set, "old");
  EXPECT_EQ(read_manifest(manifest_with(good_part))->files[0].parts[0].set, std::nullopt);
}

TEST(SpeechRecords, ManifestWrittenReadsBackTheSame) {
  // The comparison is between the JSON forms, so a field that the writer drops would go unnoticed
  // here; a field that the reader loses would show.
  const Manifest built = current_builtin_manifest();
  const auto again = read_manifest(pretty_json(manifest_json(built)));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(manifest_json(*again), manifest_json(built));
}

TEST(SpeechRecords, BuiltInSetsAddUp) {
  const struct {
    Manifest manifest;
    std::string set;
    std::uint64_t size, packed;
    std::size_t files, licenses;
  } cases[] = {
      {current_builtin_manifest(), "zh-en-2026-12", 2065720253, 1446999970, 12, 4},
      {previous_builtin_manifest(), "zh-en-2026-11", 1896492300, 1317418792, 8, 3},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(each.manifest.set, each.set);
    EXPECT_EQ(each.manifest.size, each.size);
    EXPECT_EQ(each.manifest.packed, each.packed);
    EXPECT_EQ(each.manifest.files.size(), each.files);
    EXPECT_EQ(each.manifest.licenses.size(), each.licenses);
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    for (const auto& file : each.manifest.files) {
      // Offsets count within one file and start again at 0 for the next, while `size` and `packed`
      // run on over the whole set.
      std::uint64_t offset = 0;
      for (const auto& part : file.parts) {
        // Each part must begin where the one before it ended, so a gap or an overlap fails at the
        // part that causes it.
        EXPECT_EQ(part.offset, offset) << part.name;
        offset += part.size;
        packed += part.packed;
      }
      EXPECT_EQ(offset, file.size) << file.path;
      size += file.size;
    }
    EXPECT_EQ(size, each.size);
    EXPECT_EQ(packed, each.packed);
  }
  const auto current = current_builtin_manifest();
  // A part may name another set as its source: the first part of file 0 names the previous set,
  // while the first part of file 8 names none.
  EXPECT_EQ(current.files[0].parts.size(), 4u);
  EXPECT_EQ(current.files[0].parts[1].name, "00-01.gz");
  EXPECT_EQ(current.files[0].parts[0].set, "zh-en-2026-11");
  EXPECT_EQ(current.files[8].parts[0].set, std::nullopt);
}

TEST(SpeechRecords, StateFilesReadWithTheirOptionalFields) {
  const auto state = read_partial_state(R"({"set":"s","done":["a"]})");
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->reused.empty());
  // `done` is required, unlike `reused`, which reads as empty when left out.
  EXPECT_FALSE(read_partial_state(R"({"set":"s","reused":[]})").has_value());
  EXPECT_EQ(partial_state_text({"s", {"a"}, {"f"}}), R"({"set":"s","done":["a"],"reused":["f"]})");
  // Field order and the lack of spaces are part of the expected text, since whole strings are
  // compared; the verified record below is the indented form.
  EXPECT_EQ(progress_text({"zh-en-2026-12", 1048576, 1446999970, 4242}),
            R"({"set":"zh-en-2026-12","done":1048576,"total":1446999970,"pid":4242})");
  EXPECT_EQ(verified_text({"s", {{"f", 1, 2}}}),
            "{\n  \"set\": \"s\",\n  \"files\": [\n    {\n      \"path\": \"f\",\n      \"size\": "
            "1,\n      \"mtime_ns\": 2\n    }\n  ]\n}");
}

} // namespace
} // namespace lanternix::speech
