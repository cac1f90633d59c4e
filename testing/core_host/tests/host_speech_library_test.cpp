// The core finds the speech library and the licence texts from the program's own place, as the
// build folder and the packages lay them out (bin/, lib/lanternix/, share/lanternix/licenses/),
// with no setting: a copy of the host program in a folder of that layout says whether the library
// lies there, and names the licence texts there.
#include "speech-kit/tests/speech_fixture.hpp"
#include "testing/core_host/tests/host_process.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace speech_testing = lanternix::speech::testing;
using lanternix::testing::host::start_host;
using lanternix::testing::host::stop_host;

TEST(CoreHostSpeechLibrary, TheProgramFindsTheLibraryAndTheLicenceTextsBesideItself) {
  LANTERNIX_REQUIRE_SPEECH_LIBRARY();
  for (const bool laid_out : {true, false}) {
    SCOPED_TRACE(laid_out ? "with lib/lanternix" : "without it");
    auto prefix = lanternix::testing::TempDir::create("host-prefix").value();
    fs::create_directories(prefix.path() / "bin");
    const fs::path program = prefix.path() / "bin" / "lanternix-core-host";
    fs::copy_file(lanternix::testing::built_program("lanternix-core-host"), program);
    if (laid_out) {
      fs::create_directories(prefix.path() / "lib/lanternix");
      for (const char* file : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"}) {
        fs::create_symlink(speech_testing::sherpa_folder() / file,
                           prefix.path() / "lib/lanternix" / file);
      }
    }
    auto home = lanternix::testing::TempDir::create("host-speech").value();
    auto host = start_host(home.path(), {}, {}, program);
    ASSERT_TRUE(host);
    const auto status = json::parse(host->call("speech.status"));
    const auto& result = status.at("result");
    EXPECT_EQ(result.at("state"), "unavailable") << json::serialize(status);
    EXPECT_EQ(result.at("library"), laid_out) << json::serialize(status);
    EXPECT_EQ(result.at("models"), false) << json::serialize(status);
    const auto licences = json::parse(host->call("speech.licenses")).at("result").as_array();
    ASSERT_EQ(licences.size(), 12u);
    EXPECT_EQ(licences[1].at("file").as_string(),
              (prefix.path() / "share/lanternix/licenses/speech/CC-BY-4.0.txt").string());
    EXPECT_TRUE(stop_host(*host).success());
  }
}

} // namespace
