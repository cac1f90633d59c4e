// The release tool end to end: model files become a manifest and a download site's folder, the
// real speech service downloads that set from the site, installs and verifies it, and the engine
// set-up opens its voice activity model with the real library; the built-in manifests are the
// tool's outline of their plans.
#include "speech-kit/builtin_sets.hpp"
#include "speech-kit/engine.hpp"
#include "speech-kit/release/model_set.hpp"
#include "speech-kit/status.hpp"
#include "speech-kit/tests/speech_fixture.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/harness/tools.hpp"
#include "testing/peers/speech_site.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <thread>

namespace lanternix::speech::release {
namespace {

namespace fs = std::filesystem;
using lanternix::testing::SpeechSite;
using lanternix::testing::SpeechSiteFile;
using lanternix::testing::TempDir;

// A file that cannot be opened reads as empty, so a missing file shows up as a failed comparison
// in the caller.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the tool or a later read looks for them. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that pack somewhat, as model weights do, seeded by their name.
std::string random_bytes(std::size_t size, const std::string& seed) {
  // The same seed gives the same bytes within a run, which is how the fixture makes one file equal
  // in both sets and another differ.
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(seed)));
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    // Sixteen possible values carry four bits in each byte, which leaves deflate something to
    // save.
    byte = static_cast<char>(random() % 16);
  }
  return bytes;
}

// Runs the tool program; the error is what it wrote.
std::expected<void, std::string> run_release_tool(const std::vector<std::string>& args) {
  // Running the built program instead of calling make_model_set also covers its option handling
  // and the writing of the manifest.
  auto ran = lanternix::testing::run_tool_ok(
      {lanternix::testing::built_program("lanternix-speech-set").string(), args});
  if (!ran) {
    return std::unexpected(ran.error());
  }
  return {};
}

const fs::path sets_folder = lanternix::testing::source_root() / "speech-kit/sets";

// Three texts must agree for each set: what the tool makes from the plan, the manifest in the
// source tree and the one built into the program. No model files are passed, so the digests stay
// empty and carries_digests must say no.
TEST(SpeechReleaseTool, TheBuiltInManifestsAreTheOutlinesOfTheirPlansAndReadBackEqual) {
  auto dir = TempDir::create("speech-release-");
  ASSERT_TRUE(dir.has_value());
  const struct {
    const char* set;
    std::string_view built_in;
    std::vector<std::string> older;
  } cases[] = {
      {"zh-en-2026-11", previous_builtin_text(), {}},
      {"zh-en-2026-12",
       current_builtin_text(),
       {"--older", (sets_folder / "zh-en-2026-11.json").string()}},
  };
  // The second case takes its older manifest from the source tree and not from the first case's
  // output, so neither case depends on the other.
  for (const auto& each : cases) {
    SCOPED_TRACE(each.set);
    const fs::path out = dir->path() / (std::string(each.set) + ".json");
    std::vector<std::string> args{(sets_folder / (std::string(each.set) + ".plan.json")).string(),
                                  "--out", out.string()};
    args.insert(args.end(), each.older.begin(), each.older.end());
    const auto made = run_release_tool(args);
    ASSERT_TRUE(made.has_value()) << made.error();
    const std::string text = read_all(out);
    EXPECT_EQ(text, read_all(sets_folder / (std::string(each.set) + ".json")));
    EXPECT_EQ(text, each.built_in);
    const auto manifest = read_manifest(text);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // Reading and writing again must give the same bytes, so the records lose nothing that the
    // text holds.
    EXPECT_EQ(manifest_text(*manifest), text);
    EXPECT_FALSE(carries_digests(*manifest));
  }
}

// Three model files (one of them the real voice activity model) released twice: the second set
// changes one file and keeps the other two, whose parts stay in the first set's folder.
class SpeechRelease : public ::testing::Test {
protected:
  void SetUp() override {
    LANTERNIX_REQUIRE_SPEECH_LIBRARY();
    auto made = TempDir::create("speech-release-");
    ASSERT_TRUE(made.has_value());
    dir_ = std::move(*made);
    const auto detector = read_all(testing::silero_model());
    write_all(files("t-1") / "silero_vad.onnx", detector);
    write_all(files("t-1") / "model/encoder.onnx", random_bytes(9000, "encoder"));
    write_all(files("t-1") / "model/tokens.txt", random_bytes(700, "tokens"));
    write_all(files("t-2") / "silero_vad.onnx", detector);
    // The length stays at 9000 bytes, so only the digest can tell the retrained file from the
    // first one.
    write_all(files("t-2") / "model/encoder.onnx", random_bytes(9000, "encoder, retrained"));
    write_all(files("t-2") / "model/tokens.txt", random_bytes(700, "tokens"));
    for (const auto* set : {"t-1", "t-2"}) {
      // The order of the paths fixes the positions 0, 1 and 2 that appear in the part names. Only
      // the tokens file states a size, which the tool must find equal to the real 700 bytes; the
      // others are just measured. Doubled braces are how fmt writes a single one.
      write_all(plan(set), fmt::format(R"({{"set":"{}","created":"2026-12-18T00:00:00Z",)"
                                       R"("files":[{{"path":"silero_vad.onnx"}},)"
                                       R"({{"path":"model/encoder.onnx"}},)"
                                       R"({{"path":"model/tokens.txt","size":700}}],)"
                                       R"("licenses":[{{"covers":"silero_vad.onnx",)"
                                       R"("model":"Silero VAD","license":"MIT",)"
                                       R"("source":"https://github.com/snakers4/silero-vad"}}]}})",
                                       set));
    }
    release("t-1", {});
    // Must come after the first release, whose manifest it reads as the older set.
    release("t-2", {"--older", manifest_path("t-1").string()});
  }

  fs::path files(const std::string& set) const { return dir_.path() / "models" / set; }
  fs::path plan(const std::string& set) const { return dir_.path() / (set + ".plan.json"); }
  fs::path manifest_path(const std::string& set) const { return dir_.path() / (set + ".json"); }
  fs::path site() const { return dir_.path() / "site"; }

  // Both sets go to the same site folder, each into its own subfolder. Parts of 4096 bytes split
  // the 9000-byte encoder into three and leave the 700-byte tokens file in one.
  void release(const std::string& set, std::vector<std::string> more) {
    std::vector<std::string> args{plan(set).string(),
                                  "--out",
                                  manifest_path(set).string(),
                                  "--files",
                                  files(set).string(),
                                  "--site",
                                  site().string(),
                                  "--part-size",
                                  "4096"};
    args.insert(args.end(), more.begin(), more.end());
    const auto made = run_release_tool(args);
    ASSERT_TRUE(made.has_value()) << made.error();
  }

  Manifest manifest(const std::string& set) const {
    auto read = read_manifest(read_all(manifest_path(set)));
    // The fatal ASSERT macros need a function that returns nothing, so a manifest that does not
    // read is recorded as a failure and the test goes on with an empty one.
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.value_or(Manifest{});
  }

  // Every file of the site folder, served under "/speech/" as the site keeps it.
  void serve_site(SpeechSite& site) const {
    // The parameter hides the method of the same name, hence this->. The contents are read now, so
    // a test that alters a part has to do so before this call.
    for (const auto& entry : fs::recursive_directory_iterator(this->site())) {
      if (entry.is_regular_file()) {
        site.put("/speech/" + entry.path().lexically_relative(this->site()).string(),
                 SpeechSiteFile{read_all(entry.path())});
      }
    }
  }

  // The service on the set, with the engine set-up that opens the set's voice activity model
  // through the real library (no recognition model exists to load beside it).
  std::shared_ptr<SpeechService> service_for(const Manifest& set, const SpeechSite& site,
                                             const fs::path& speech_dir) const {
    ServiceSetup setup;
    setup.speech_dir = speech_dir;
    setup.current = set;
    setup.download_base = site.url("/speech/");
    // Ignores its path, so the disk of the machine that runs the test has no say in the answer.
    setup.free_space = [](const fs::path&) { return std::nullopt; };
    setup.loader = [](const fs::path& set_folder)
        -> std::expected<std::shared_ptr<SpeechEngine>, std::string> {
      auto library = open_sherpa(testing::sherpa_folder());
      if (!library) {
        return std::unexpected(library.error());
      }
      auto detector = open_detector(**library, set_folder, 180);
      if (!detector) {
        // The loader reports errors as text, so the detector's own error is turned into words
        // first.
        return std::unexpected(engine_error_text(detector.error()));
      }
      auto engine = std::make_shared<SpeechEngine>();
      // Only the detector is filled in; the rest of the engine keeps its defaults.
      engine->vad = std::move(*detector);
      return engine;
    };
    return make_speech_service(std::move(setup));
  }

  // The service on the set, served from the site folder as it is now, into a new speech folder.
  std::shared_ptr<SpeechService> served(const Manifest& set) {
    serve_site(site_);
    auto made = TempDir::create("speech-release-dir-");
    EXPECT_TRUE(made.has_value());
    // Kept in the fixture because the service works in this folder after the call has returned and
    // the tests then read the installed files from it.
    speech_dir_ = std::move(*made);
    return service_for(set, site_, speech_dir_.path());
  }

  // Starts the download and waits for it to end; the status afterwards.
  static std::string downloaded(ModelsState& models) {
    // Polls until models.download is empty. A download that ends in an error leaves the loop the
    // same way, and the returned status tells the two apart.
    start_download(models);
    for (;;) {
      {
        // The inner block gives the lock back before the sleep, so that another thread can take
        // the mutex and clear the download in the meantime.
        std::lock_guard lock(models.download_mutex);
        if (!models.download) {
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return boost::json::serialize(compute_status(models));
  }

  TempDir dir_;
  SpeechSite site_;
  TempDir speech_dir_;
};

// Follows one set the whole way: the manifest's contents, the files on the site, the download, the
// installed copy and at last the opened engine.
TEST_F(SpeechRelease, TheSiteHoldsEachPartOnceAndTheSetInstallsAndOpens) {
  const Manifest first = manifest("t-1");
  const Manifest second = manifest("t-2");
  ASSERT_EQ(second.files.size(), 3u);
  EXPECT_TRUE(carries_digests(second));
  // The manifest with its digests reads back to the very text the tool wrote.
  EXPECT_EQ(manifest_text(second), read_all(manifest_path("t-2")));
  // The new set lists the first set's parts for the two unchanged files.
  EXPECT_EQ(second.files[0].parts, [&] {
    // The first set was released without an older one, so its parts name no set. Once "t-1" is
    // filled in, everything else, from names to digests, must be the same in the second manifest.
    auto kept = first.files[0].parts;
    for (auto& part : kept) {
      part.set = "t-1";
    }
    return kept;
  }());
  EXPECT_EQ(second.files[2].parts[0].set, "t-1");
  EXPECT_EQ(second.files[1].parts.size(), 3u); // 9000 bytes in parts of 4096
  // The last part takes the rest: 9000 - 8192 = 808 bytes.
  EXPECT_EQ(second.files[1].parts[2].size, 9000u - 2 * 4096u);
  EXPECT_EQ(second.files[1].parts[2].name, "01-02.gz");
  // A newly packed part names no set, which means that it lies in the folder of the manifest's own
  // set.
  EXPECT_EQ(second.files[1].parts[1].set, std::nullopt);
  std::vector<std::string> on_site;
  for (const auto& entry : fs::recursive_directory_iterator(site())) {
    if (entry.is_regular_file()) {
      on_site.push_back(entry.path().lexically_relative(site()).string());
    }
  }
  std::sort(on_site.begin(), on_site.end());
  std::vector<std::string> expected;
  for (const auto& [set, listed] : {std::pair{"t-1", first}, std::pair{"t-2", second}}) {
    for (const auto& file : listed.files) {
      for (const auto& part : file.parts) {
        // A part that names a set is already expected under that set's folder. Comparing the full
        // sorted lists therefore finds missing parts as well as needless copies of the unchanged
        // files under t-2.
        if (!part.set) {
          expected.push_back(fmt::format("{}/{}", set, part.name));
        }
      }
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(on_site, expected);

  auto service = served(second);
  auto& models = *service->models;
  // Before the download the status gives the totals of the whole set, with the parts borrowed from
  // t-1 included.
  EXPECT_EQ(
      boost::json::serialize(compute_status(models)),
      fmt::format(R"({{"state":"missing","size":{},"packed":{}}})", second.size, second.packed));
  EXPECT_EQ(downloaded(models), R"({"state":"ready","loaded":false,"live":"aed"})");
  for (const auto& file : second.files) {
    // Compared with the model files themselves, so the three encoder parts must have been unpacked
    // and joined in the right order.
    EXPECT_EQ(read_all(speech_dir_.path() / "t-2" / file.path), read_all(files("t-2") / file.path))
        << file.path;
  }
  // The right files alone would not show where they came from; the requests prove that a borrowed
  // part was fetched from the first set's folder.
  bool from_first = false;
  for (const auto& request : site_.requests()) {
    from_first = from_first || request.path().starts_with("/speech/t-1/");
  }
  EXPECT_TRUE(from_first);
  // The download left the set ready but not loaded; the status turns to loaded once the engine has
  // been asked for.
  const auto engine = models.get_engine();
  ASSERT_TRUE(engine.has_value()) << boost::json::serialize(compute_status(models));
  // The path shows that the detector was opened from the installed copy and not from the model
  // file that the fixture started with.
  EXPECT_EQ((*engine)->vad.model, (speech_dir_.path() / "t-2" / "silero_vad.onnx").string());
  EXPECT_EQ(boost::json::serialize(compute_status(models)),
            R"({"state":"ready","loaded":true,"live":"aed"})");
}

TEST_F(SpeechRelease, OneFlippedByteInAPartIsRefused) {
  const Manifest second = manifest("t-2");
  // The encoder is the file that changed, so its parts lie in the folder of t-2; this is the
  // middle one of three.
  const auto& part = second.files[1].parts[1];
  const fs::path packed = site() / "t-2" / part.name;
  std::string bytes = read_all(packed);
  // Flipping one bit keeps the length, so the damage shows only in the content.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  // Has to happen before served, which reads the site folder into the server.
  write_all(packed, bytes);
  auto service = served(second);
  EXPECT_EQ(downloaded(*service->models),
            fmt::format(R"({{"state":"error","message":"a part of the speech model ({}) kept )"
                        R"(arriving damaged"}})",
                        part.name));
  // After the refusal no folder may stand under the set's name, not even with the files that
  // arrived whole.
  EXPECT_FALSE(fs::exists(speech_dir_.path() / "t-2"));
}

// Calls the functions directly, since some plans fail in read_plan and others only in
// make_model_set, and the exact text of either error is compared.
TEST(SpeechReleasePlan, PlansAndToolRunsThatCannotMakeASetAreRefused) {
  auto dir = TempDir::create("speech-release-");
  ASSERT_TRUE(dir.has_value());
  write_all(dir->path() / "models/a.onnx", "abc");
  const auto plan_with = [](std::string files) {
    return R"({"set":"s","created":"","files":)" + files + R"(,"licenses":[]})";
  };
  // The model folder holds just a.onnx with 3 bytes, against which the sizes and names are chosen.
  // Without with_files the run is an outline, where a size without a packed count is not enough.
  const struct {
    std::string plan;
    bool with_files;
    std::string error;
  } cases[] = {
      {plan_with(R"([{"path":"../a.onnx"}])"), true,
       "file 0 has the path \"../a.onnx\", which is not inside the set"},
      {plan_with(R"([{"path":"a.onnx","size":4}])"), true,
       (dir->path() / "models/a.onnx").string() + " has 3 bytes where the plan says 4"},
      {plan_with(R"([{"path":"b.onnx"}])"), true,
       (dir->path() / "models/b.onnx").string() + " is not a file"},
      {plan_with(R"([{"path":"a.onnx","size":3}])"), false,
       "without the model files the plan needs the size and packed bytes of a.onnx"},
      {R"({"set":"s/t","created":"","files":[],"licenses":[]})", false,
       "\"s/t\" cannot name a set's folder"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.plan);
    auto plan = read_plan(each.plan);
    // An empty text stands for success, and as each case expects a message, a plan that wrongly
    // passes fails the comparison.
    std::string error = plan ? "" : plan.error();
    if (plan) {
      Options options;
      if (each.with_files) {
        options.files = dir->path() / "models";
      }
      auto made = make_model_set(*plan, options);
      error = made ? "" : made.error();
    }
    EXPECT_EQ(error, each.error);
  }
}

} // namespace
} // namespace lanternix::speech::release
