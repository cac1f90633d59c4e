/*
 * Turns pieces of recorded audio into a text that grows while the user speaks and a final text per
 * stretch of speech. Each piece goes to the streaming recogniser for a provisional text and to the
 * detector, which cuts out segments. A segment becomes a part and a job for a detached writer
 * thread, and the thread's results are collected on the next piece or at the finish. The job
 * queue, results and flags live in one shared block; parts and samples belong to the caller's side
 * alone. The sender has to be closed before the finish waits for outstanding jobs.
 */
#include "speech-kit/streaming.hpp"

#include "speech-kit/hotwords.hpp"
#include "speech-kit/text.hpp"
#include "speech-kit/vad.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

namespace lanternix::speech {

namespace {

constexpr auto writer_retry = std::chrono::milliseconds(50);
// At 16000 samples to the second this is 5120 / 16000 = 0.32 s, and the closing silence is 9600 /
// 16000 = 0.6 s.
constexpr std::size_t opening_silence = 5120;
constexpr std::size_t closing_silence = 9600;

float seconds_of(std::uint64_t samples) {
  return static_cast<float>(samples) / 16000.f;
}

struct Job {
  std::uint32_t index;
  std::vector<float> samples;
};

// What the recording and its writer thread share: the job channel, the results and the flags.
struct Shared {
  // Guards the queue, the results, the count and the two gone flags. The atomics below are also
  // read without it.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool sender_gone = false;   // no job comes any more
  bool receiver_gone = false; // the writer thread has ended
  std::vector<std::pair<std::uint32_t, std::string>> results;
  std::uint64_t sent = 0; // jobs sent and not yet answered
  std::atomic<bool> finishing{false};
  std::atomic<bool> cancelled{false};
};

// Takes the next job; none once the channel is closed and empty.
std::optional<Job> receive(Shared& shared) {
  std::unique_lock lock(shared.mutex);
  shared.changed.wait(lock, [&] { return !shared.jobs.empty() || shared.sender_gone; });
  if (shared.jobs.empty()) {
    return std::nullopt;
  }
  Job job = std::move(shared.jobs.front());
  shared.jobs.pop_front();
  return job;
}

// Runs on the writer thread until the channel is closed and empty or the recording is cancelled.
// While the recording goes on it only tries for the engine's writer lock, pausing up to 50 ms
// between tries; once the recording is finishing it blocks for the lock instead. A cancel leaves
// queued jobs unanswered.
void write_down(const std::shared_ptr<Shared>& shared, const std::shared_ptr<SpeechEngine>& engine,
                const std::string& hotwords) {
  while (auto job = receive(*shared)) {
    std::unique_lock<std::mutex> lock;
    for (;;) {
      if (shared->cancelled) {
        std::lock_guard ended(shared->mutex);
        shared->receiver_gone = true;
        return;
      }
      if (shared->finishing) {
        lock = engine->writer.acquire();
        break;
      }
      lock = engine->writer.try_acquire();
      if (lock.owns_lock()) {
        break;
      }
      std::unique_lock waiting(shared->mutex);
      shared->changed.wait_for(waiting, writer_retry, [&] {
        return shared->cancelled.load() || shared->finishing.load();
      });
    }
    // The shared mutex is not held here, so the recording can queue jobs and collect results
    // during a long recognition.
    std::string text = recognise_segment(*engine, job->samples, true, hotwords);
    lock.unlock();
    std::lock_guard done(shared->mutex);
    shared->results.emplace_back(job->index, std::move(text));
    // The count drops under the same lock that stores the result, so whoever sees zero also finds
    // every answer in the results.
    --shared->sent;
    shared->changed.notify_all();
  }
  std::lock_guard ended(shared->mutex);
  shared->receiver_gone = true;
}

class StreamingRecording final : public EngineRecording {
public:
  // The slot is kept by reference and must outlive the recording.
  StreamingRecording(std::shared_ptr<SpeechEngine> engine, StreamingSlot& slot,
                     std::unique_ptr<StreamingStream> stream, Detector detector,
                     std::string hotwords)
      : engine_(std::move(engine)), slot_(slot), stream_(std::move(stream)),
        detector_(std::move(detector)), hotwords_(std::move(hotwords)),
        shared_(std::make_shared<Shared>()) {
    try {
      // The thread is detached and may outlive the recording, so it holds its own shared pointers
      // and a copy of the hotwords, and never touches this object.
      std::thread writer([shared = shared_, engine = engine_, hotwords = hotwords_] {
        pthread_setname_np(pthread_self(), "speech-writer");
        write_down(shared, engine, hotwords);
      });
      writer.detach();
      sender_ = true;
    } catch (const std::system_error&) {
      // Without a writer thread every part is written down when the recording finishes.
    }
  }

  // Does not wait for the writer thread. The flag is set before the channel closes, so the
  // notification there wakes a writer that already sees the cancel.
  ~StreamingRecording() override {
    shared_->cancelled = true;
    close_sender();
  }

  StreamingRecording(const StreamingRecording&) = delete;
  StreamingRecording& operator=(const StreamingRecording&) = delete;

  EngineResult<PieceResult> piece(std::span<const std::int16_t> piece) override {
    // The length is checked before anything changes, so a refused piece leaves the recording as it
    // was.
    if (auto fits = check_length(engine_->limit_seconds, samples_.size() + piece.size()); !fits) {
      return std::unexpected(std::move(fits.error()));
    }
    const auto floats = to_floats(piece);
    samples_.insert(samples_.end(), floats.begin(), floats.end());
    std::string heard;
    {
      std::lock_guard lock(slot_.mutex);
      stream_->accept(floats);
      heard = stream_->read();
    }
    if (!heard.starts_with(text_)) {
      // The recogniser may rewrite words it gave earlier. With "open the" fully settled at 8 bytes
      // and "open a" heard now, the shared prefix is "open ", so the mark falls back to 5 and "a"
      // counts as new text. The mark therefore never lies beyond the end of the text.
      settled_ = std::min(settled_, common_prefix_bytes(text_, heard));
    }
    text_ = std::move(heard);
    feed_windows(detector_, samples_, fed_, false);
    const bool speaking = detector_.detected();
    if (speaking) {
      speech_ = true;
    } else if (!speech_ && !parts_.empty()) {
      // Nothing has been spoken since the last segment was taken, so late text belongs to that
      // part. If the part already has its final text, the late words are just marked as settled.
      if (settled_ < text_.size() && !parts_.back().final) {
        parts_.back().heard += text_.substr(settled_);
      }
      settled_ = text_.size();
    }
    take_segments();
    take_results();
    PieceResult result;
    std::vector<std::string> settled;
    std::vector<std::string> partial;
    for (const auto& row : parts()) {
      (row.state == "final" ? settled : partial).push_back(row.text);
    }
    result.segments = settled.size();
    result.settled = join_pieces(settled);
    result.partial = join_pieces(partial);
    const std::string both[] = {result.settled, result.partial};
    result.text = join_pieces(both);
    result.seconds = seconds_of(samples_.size());
    // Both values are unsigned, so an end beyond the samples has to give 0 instead of wrapping
    // round. With 48000 samples and a furthest end of 32000 the quiet is 1 s.
    result.quiet = speaking || furthest_end_ > samples_.size()
                       ? 0.f
                       : seconds_of(samples_.size() - furthest_end_);
    return result;
  }

  // Drains both recognisers, waits for the writer thread and joins the final texts. The last
  // segments must be taken before the sender closes, or they would all be left for this thread to
  // write down.
  EngineResult<Transcript> finish() override {
    if (auto fits = check_length(engine_->limit_seconds, samples_.size()); !fits) {
      return std::unexpected(std::move(fits.error()));
    }
    detector_.accept(std::span(samples_).subspan(fed_));
    fed_ = samples_.size();
    {
      std::lock_guard lock(slot_.mutex);
      const std::vector<float> quiet(closing_silence, 0.f);
      stream_->accept(quiet);
      stream_->input_finished();
      std::string heard = stream_->read();
      // A last text that rewrites what was shown is ignored, which keeps the settled mark valid.
      if (heard.starts_with(text_)) {
        text_ = std::move(heard);
      }
    }
    detector_.flush();
    take_segments();
    if (!parts_.empty() && settled_ < text_.size()) {
      parts_.back().heard += text_.substr(settled_);
      settled_ = text_.size();
    }
    // Set before the channel closes, so that the notification ends the writer's timed wait and it
    // goes on to block for the engine.
    shared_->finishing = true;
    close_sender();
    {
      // With no writer thread nothing was ever counted as sent, and this returns at once.
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait(lock, [&] { return shared_->sent == 0; });
    }
    take_results();
    for (auto& job : leftovers_) {
      auto lock = engine_->writer.acquire();
      parts_[job.index].final = recognise_segment(*engine_, job.samples, true, hotwords_);
    }
    leftovers_.clear();
    std::vector<std::string> texts;
    for (const auto& part : parts_) {
      // Parts with an empty final text add nothing to the transcript but are still counted in its
      // number of parts.
      if (part.final && !part.final->empty()) {
        texts.push_back(*part.final);
      }
    }
    return Transcript{join_pieces(texts), parts_.size(), seconds_of(samples_.size())};
  }

  std::vector<PartView> parts() const override {
    std::vector<PartView> rows;
    bool all_final = true;
    for (const auto& part : parts_) {
      // Once one part lacks its final text, the later ones stay provisional too. With finals for
      // parts 0 and 2 but not 1, the rows are final, writing, writing, so final rows always form
      // an unbroken beginning.
      all_final = all_final && part.final.has_value();
      if (all_final) {
        rows.push_back({*part.final, part.index, seconds_of(part.start), "final"});
      } else {
        rows.push_back({tidy_heard(part.heard), part.index, seconds_of(part.start), "writing"});
      }
    }
    // Text past the settled mark has no part yet; its row carries the index the next part will
    // get.
    if (auto live = tidy_heard(std::string_view(text_).substr(settled_)); !live.empty()) {
      rows.push_back({std::move(live), static_cast<std::uint32_t>(parts_.size()),
                      seconds_of(last_end_), "live"});
    }
    return rows;
  }

  bool is_streaming() const override { return true; }

private:
  struct RecordingPart {
    std::string heard;
    std::optional<std::string> final;
    std::uint64_t start = 0;
    std::uint32_t index = 0;
  };

  // Safe to repeat: the finish and the destructor both call it. Segments taken afterwards go to
  // the leftovers.
  void close_sender() {
    std::lock_guard lock(shared_->mutex);
    shared_->sender_gone = true;
    sender_ = false;
    shared_->changed.notify_all();
  }

  void take_segments() {
    for (auto& segment : detector_.drain()) {
      // The new part takes the text heard since the settled mark, and the mark then moves to the
      // end so that no later part repeats it.
      std::string heard = text_.substr(std::min(settled_, text_.size()));
      settled_ = text_.size();
      last_end_ = segment.start + segment.samples.size();
      furthest_end_ = std::max(furthest_end_, last_end_);
      speech_ = false;
      const auto index = static_cast<std::uint32_t>(parts_.size());
      parts_.push_back({std::move(heard), std::nullopt, segment.start, index});
      Job job{index, std::move(segment.samples)};
      // The check and the push share one lock, so the writer cannot end between them and strand
      // the job.
      std::lock_guard lock(shared_->mutex);
      if (sender_ && !shared_->receiver_gone) {
        ++shared_->sent;
        shared_->jobs.push_back(std::move(job));
        shared_->changed.notify_all();
      } else {
        leftovers_.push_back(std::move(job));
      }
    }
  }

  // Swaps the results out under the lock and assigns them after it, since the writer never touches
  // the parts.
  void take_results() {
    std::vector<std::pair<std::uint32_t, std::string>> results;
    {
      std::lock_guard lock(shared_->mutex);
      results.swap(shared_->results);
    }
    for (auto& [index, text] : results) {
      if (index < parts_.size()) {
        parts_[index].final = std::move(text);
      }
    }
  }

  std::shared_ptr<SpeechEngine> engine_;
  StreamingSlot& slot_;
  std::unique_ptr<StreamingStream> stream_;
  Detector detector_;
  std::string hotwords_;
  std::shared_ptr<Shared> shared_;
  bool sender_ = false;
  std::vector<float> samples_;
  std::string text_;
  std::vector<RecordingPart> parts_;
  std::vector<Job> leftovers_;
  std::size_t fed_ = 0;
  // Byte offset into the running text; what lies before it has been given to a part.
  std::size_t settled_ = 0;
  std::uint64_t last_end_ = 0;
  std::uint64_t furthest_end_ = 0;
  bool speech_ = false;
};

} // namespace

// Compares whole characters, so a cut never falls inside one: "é" and "è" share their first UTF-8
// byte, yet the result is 0.
std::size_t common_prefix_bytes(std::string_view a, std::string_view b) {
  const auto left = chars_of(a);
  const auto right = chars_of(b);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < left.size() && i < right.size() && left[i].bytes == right[i].bytes;
       ++i) {
    bytes += left[i].bytes.size();
  }
  return bytes;
}

EngineResult<std::unique_ptr<EngineRecording>>
open_streaming_recording(const std::shared_ptr<SpeechEngine>& engine, StreamingSlot& slot,
                         std::span<const std::string> words) {
  std::string hotwords = build_hotwords(engine->english_hotwords, words);
  std::unique_ptr<StreamingStream> stream;
  {
    std::lock_guard lock(slot.mutex);
    stream = slot.recogniser->open();
    if (stream) {
      // This silence goes to the stream alone and not into the recording's samples, so part times
      // are not shifted by it.
      const std::vector<float> quiet(opening_silence, 0.f);
      stream->accept(quiet);
    }
  }
  if (!stream) {
    return std::unexpected(SpeechEngineError::load("the streaming model"));
  }
  auto detector = Detector::create(engine->vad);
  if (!detector) {
    return std::unexpected(std::move(detector.error()));
  }
  return std::make_unique<StreamingRecording>(engine, slot, std::move(stream), std::move(*detector),
                                              std::move(hotwords));
}

} // namespace lanternix::speech
