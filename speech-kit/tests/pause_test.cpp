/*
 * Checks the tidy-up that runs while a recording pauses. The fixture puts an open recording
 * straight into the service's table and sets its settled text by hand; each request then runs
 * pause_tidy_job, which blocks until it has a reply. Tests with several requests run them on
 * threads of their own and hold the scripted model, so that a job stays in progress while the next
 * step happens. The recording's count of started jobs shows which requests were answered without a
 * new one.
 */
#include "scripted_model.hpp"
#include "speech-kit/jobs.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/serialize.hpp>
#include <future>
#include <gtest/gtest.h>

namespace lanternix::speech {
namespace {

using testing::ScriptedModel;
using Answer = ScriptedModel::Answer;

// A service with one open recording whose settled text the test sets; no engine is needed for
// the pause tidy-ups.
class PauseTidy : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = lanternix::testing::TempDir::create("speech-pause-");
    ASSERT_TRUE(made.has_value());
    dir_ = std::move(*made);
    ServiceSetup setup;
    setup.speech_dir = dir_.path();
    service_ = make_speech_service(std::move(setup));
    recording_ = std::make_shared<Recording>();
    recording_->owner = "window:main";
    recording_->context.runner = model_;
    // The table is shared with the service's jobs, so it is changed only under its mutex.
    std::lock_guard lock(service_->models->recordings_mutex);
    service_->models->recordings.emplace("r1", recording_);
  }

  void settle(const std::string& text) {
    std::lock_guard lock(recording_->mutex);
    recording_->settled = text;
  }
  // Returns status and body as one string, so that one comparison covers both. Without an argument
  // each call gets a fresh flag that nobody raises.
  std::string tidy(std::shared_ptr<CancelFlag> request = CancelFlag::make()) {
    const auto reply = pause_tidy_job(*service_->models, "r1", "window:main", std::move(request));
    return std::to_string(reply.status) + " " + boost::json::serialize(reply.body);
  }
  std::uint64_t started() {
    std::lock_guard lock(recording_->mutex);
    return recording_->pause.started;
  }

  // Declared first and therefore destroyed last, after the service that was given its path.
  lanternix::testing::TempDir dir_;
  std::shared_ptr<ScriptedModel> model_ =
      std::make_shared<ScriptedModel>(std::vector<Answer>{std::string("Open the orders table.")});
  std::shared_ptr<SpeechService> service_;
  std::shared_ptr<Recording> recording_;
};

TEST_F(PauseTidy, OneJobPerTextAndALaterAskIsAnsweredFromIt) {
  // With no settled text the reply is immediate and starts no job, which is why the count at the
  // end is 1.
  EXPECT_EQ(tidy(), R"(200 {"text":"","heard":"","tidied":false})");
  settle("open the orders table");
  model_->hold();
  auto first = std::async(std::launch::async, [&] { return tidy(); });
  // Makes sure the first job has reached the model before the second request comes; otherwise
  // either of them could be the one that starts it.
  model_->await_asked(1);
  auto second = std::async(std::launch::async, [&] { return tidy(); });
  model_->release();
  const std::string tidied =
      R"(200 {"text":"Open the orders table.","heard":"open the orders table","tidied":true})";
  EXPECT_EQ(first.get(), tidied);
  EXPECT_EQ(second.get(), tidied);
  EXPECT_EQ(tidy(), tidied);
  // Three requests for the same text, two during the job and one after it, share a single
  // question.
  EXPECT_EQ(model_->asked().size(), 1u);
  EXPECT_EQ(started(), 1u);
  EXPECT_EQ(model_->asked()[0].system, rewrite_prompt);
}

TEST_F(PauseTidy, NewSpeechAndACancelSupersedeTheRunningJob) {
  settle("open the orders");
  model_->hold();
  auto old = std::async(std::launch::async, [&] { return tidy(); });
  model_->await_asked(1);
  // The changed text makes the next request replace the running job. The old request is answered
  // with 409 while the model is still held, so it does not wait for the model.
  settle("open the orders table");
  auto newer = std::async(std::launch::async, [&] { return tidy(); });
  EXPECT_EQ(old.get(), R"(409 {"error":"cancelled","message":"New speech came in."})");
  model_->await_asked(2);
  // The request's own flag (what "speech.tidyCancel" raises) ends the wait of the new one.
  settle("open the orders table now");
  auto request = CancelFlag::make();
  auto cancelled = std::async(std::launch::async, [&] { return tidy(request); });
  model_->await_asked(3);
  request->cancel();
  // Both end alike for different reasons: this request by its own flag, the one before it because
  // the text changed again.
  EXPECT_EQ(cancelled.get(), R"(409 {"error":"cancelled","message":"New speech came in."})");
  EXPECT_EQ(newer.get(), R"(409 {"error":"cancelled","message":"New speech came in."})");
  model_->release();
  EXPECT_EQ(started(), 3u);
}

TEST_F(PauseTidy, ARequestCancelledBeforeItsJobRanStartsNoTidyUp) {
  settle("open the orders");
  auto request = CancelFlag::make();
  request->cancel(); // "speech.tidyCancel" came while the job waited for a thread
  EXPECT_EQ(tidy(request), R"(409 {"error":"cancelled","message":"New speech came in."})");
  EXPECT_EQ(started(), 0u);
  EXPECT_TRUE(model_->asked().empty());
}

TEST_F(PauseTidy, TheThirtyFirstJobIsRefused) {
  for (int i = 0; i < 30; ++i) {
    // A new text each time, since a repeated one would be answered from the last attempt and would
    // not use up one of the 30 jobs.
    settle("words " + std::to_string(i));
    EXPECT_EQ(tidy().substr(0, 4), "200 ") << i;
  }
  settle("words 29");
  EXPECT_EQ(tidy().substr(0, 4), "200 "); // answered from the last attempt
  settle("words 30");
  EXPECT_EQ(
      tidy(),
      R"(429 {"error":"too_many","message":"That is a lot of pauses: the rest is tidied up when you stop."})");
  EXPECT_EQ(started(), 30u);
  // An unknown recording and a wrong owner get the same 404. The second shows that ownership is
  // checked before the limit, which is already used up here.
  EXPECT_EQ(pause_tidy_job(*service_->models, "r2", "window:main", CancelFlag::make()).status, 404);
  EXPECT_EQ(pause_tidy_job(*service_->models, "r1", "window:other", CancelFlag::make()).status,
            404);
}

} // namespace
} // namespace lanternix::speech
