/*
 * Checks the life of a recording through the service's jobs: open, feed pieces, then finish or
 * cancel, with the replies compared as status and JSON. The fixture lays out a model set, has the
 * store accept it, and only then builds the service, whose loader hands out a scripted engine. The
 * voice detector is real while the recognised words are fixed, so spoken audio decides when text
 * appears but not what it says. Once a recording is finished, cancelled or over its limit, its id
 * no longer works.
 */
#include "speech-kit/jobs.hpp"
#include "speech_fixture.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/peers/speech_sets.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace lanternix::speech {
namespace {

namespace fs = std::filesystem;
using lanternix::testing::TempDir;

// A service whose set is installed and whose engine is scripted on the real detector.
class SpeechRecordings : public ::testing::Test {
protected:
  void SetUp() override {
    LANTERNIX_REQUIRE_SPEECH_LIBRARY();
    auto made = TempDir::create("speech-recordings-");
    ASSERT_TRUE(made.has_value());
    dir_ = std::move(*made);
    const auto set = lanternix::testing::make_test_set("t-set", {{"silero_vad.onnx", 100}}, 4096);
    lanternix::testing::lay_out(set, dir_.path() / "t-set");
    ModelStore store(dir_.path(), set.manifest, "", {}, {}, free_space_at);
    // The store has to accept the folder before the service is made, with the same manifest and
    // directory, or the set would not count as installed.
    ASSERT_TRUE(check_existing_set(store).value_or(false));
    scripted_ = testing::scripted_engine("hello world", "Hello world.");
    ServiceSetup setup;
    setup.speech_dir = dir_.path();
    setup.current = set.manifest;
    // The failure is read at each call and not when the service is made, so a test can set or
    // clear it between two opens. Capturing this ties the loader to the fixture's lifetime.
    setup.loader =
        [this](const fs::path&) -> std::expected<std::shared_ptr<SpeechEngine>, std::string> {
      if (load_failure_) {
        return std::unexpected(*load_failure_);
      }
      return scripted_.engine;
    };
    service_ = make_speech_service(std::move(setup));
  }

  ModelsState& models() { return *service_->models; }

  // Returns an empty id on refusal, so a failed open is reported here and the caller can go on
  // without reading a missing field.
  std::string open(const std::string& owner) {
    const auto reply = open_recording_job(models(), owner, {});
    EXPECT_EQ(reply.status, 200) << boost::json::serialize(reply.body);
    return reply.status == 200 ? std::string(reply.body.at("id").as_string()) : std::string();
  }

  static std::string body(const SpeechReply& reply) {
    return std::to_string(reply.status) + " " + boost::json::serialize(reply.body);
  }

  TempDir dir_;
  testing::ScriptedEngine scripted_;
  std::optional<std::string> load_failure_;
  std::shared_ptr<SpeechService> service_;
};

TEST_F(SpeechRecordings, RefusalsCarryTheServiceTexts) {
  const std::string first = open("window:main");
  // The id is 32 lowercase hexadecimal digits.
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string again = open("window:main"); // closes the first
  const std::vector<std::int16_t> piece(3200, 0);
  EXPECT_EQ(body(piece_job(models(), first, "window:main", piece)),
            R"(404 {"error":"no_recording","message":"That recording is no longer open."})");
  // A wrong owner gets the same reply as a closed or unknown recording, so the reply does not
  // reveal that the id exists.
  EXPECT_EQ(body(piece_job(models(), again, "window:other", piece)),
            R"(404 {"error":"no_recording","message":"That recording is no longer open."})");
  EXPECT_EQ(body(cancel_job(models(), "0123", "window:main")),
            R"(404 {"error":"no_recording","message":"That recording is no longer open."})");
  // Together with the second recording of window:main these make three, the most that may be open.
  // The first one was closed by the reopening and does not count, so window:d is the fourth and is
  // refused.
  open("window:b");
  open("window:c");
  EXPECT_EQ(body(open_recording_job(models(), "window:d", {})),
            R"(503 {"error":"too_many_streams","message":"Other recordings are being written )"
            R"(down: this one is written down when you stop."})");
  EXPECT_EQ(body(cancel_job(models(), again, "window:main")), R"(200 {"ok":true})");
  // The cancel freed a place, so the owner refused above now gets one.
  EXPECT_EQ(open("window:d").size(), 32u);
}

TEST_F(SpeechRecordings, AudioOverThreeMinutesIsRefusedAndTheRecordingCloses) {
  const std::string id = open("window:main");
  // At 16000 samples a second this is 183 seconds, three more than the three minutes named in the
  // message. Exactly this much is accepted.
  const std::vector<std::int16_t> most(2928000, 0);
  const auto whole = piece_job(models(), id, "window:main", most);
  EXPECT_EQ(whole.status, 200) << body(whole);
  const std::vector<std::int16_t> one(1, 0);
  // One sample over the limit is refused and also closes the recording, so the same piece sent
  // again finds nothing open.
  EXPECT_EQ(body(piece_job(models(), id, "window:main", one)),
            R"(413 {"error":"too_long","message":"Keep a recording under 3 minutes."})");
  EXPECT_EQ(piece_job(models(), id, "window:main", one).status, 404);

  // A clip sent in one go has the same limit, and one without samples is refused as empty.
  const std::vector<std::int16_t> clip(2928001, 0);
  EXPECT_EQ(body(transcribe_job(models(), clip, {}, true)),
            R"(413 {"error":"too_long","message":"Keep a recording under 3 minutes."})");
  EXPECT_EQ(body(transcribe_job(models(), {}, {}, true)),
            R"(422 {"error":"empty","message":"The recording is empty."})");
}

TEST_F(SpeechRecordings, SpokenRecordingIsWrittenDownWhenFinished) {
  LANTERNIX_REQUIRE_AUDIO_TOOLS();
  // Silence around the words lets the detector find both the start and the end of the speech, so
  // the text is already settled in the last piece's reply, before finish.
  auto audio = testing::silence(0.5);
  testing::append(audio, testing::spoken("open the customers table"));
  testing::append(audio, testing::silence(1.0));
  const std::string id = open("window:main");
  std::string last;
  // Pieces of 3200 samples are 0.2 seconds each; the last one takes what is left.
  for (std::size_t at = 0; at < audio.size(); at += 3200) {
    const std::span<const std::int16_t> piece(audio.data() + at,
                                              std::min<std::size_t>(3200, audio.size() - at));
    const auto reply = piece_job(models(), id, "window:main", piece);
    ASSERT_EQ(reply.status, 200) << body(reply);
    last = boost::json::serialize(reply.body);
  }
  EXPECT_NE(last.find(R"("settled":"Hello world.")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("live":"aed")"), std::string::npos) << last;
  const auto finished = finish_job(models(), id, "window:main", true);
  ASSERT_EQ(finished.status, 200) << body(finished);
  const auto& result = finished.body.as_object();
  // The words come from the script and not from the sentence spoken above.
  EXPECT_EQ(result.at("text"), "Hello world.");
  EXPECT_EQ(result.at("fixed"), false);
  EXPECT_EQ(result.at("tidied"), false);
  EXPECT_TRUE(result.at("said").is_null());
  // The length covers all the audio that was fed, silence included.
  EXPECT_NEAR(result.at("seconds").to_number<double>(), static_cast<double>(audio.size()) / 16000,
              1e-3);
  // Finishing takes the recording out of the table, so a second finish finds nothing.
  EXPECT_EQ(finish_job(models(), id, "window:main", true).status, 404);
}

TEST_F(SpeechRecordings, FailedLoadAnswersUnavailableWithTheLoadersText) {
  load_failure_ = "x";
  EXPECT_EQ(body(open_recording_job(models(), "window:main", {})),
            R"(503 {"error":"unavailable","message":"Voice input is not available right now (x). )"
            R"(Type your message instead."})");
  EXPECT_EQ(models().engine_slot().state, EngineSlot::State::Failed);
  // A failed load is not final: the next open calls the loader again and succeeds although the
  // slot stood at Failed.
  load_failure_.reset();
  EXPECT_EQ(open("window:main").size(), 32u);
}

} // namespace
} // namespace lanternix::speech
