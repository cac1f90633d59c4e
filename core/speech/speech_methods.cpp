#include "core/speech/speech_methods.hpp"

#include "base/async/blocking.hpp"
#include "core/dispatch.hpp"
#include "core/speech/speech_params.hpp"
#include "core/speech/speech_service.hpp"
#include "speech-kit/jobs.hpp"
#include "speech-kit/status.hpp"

#include <boost/json/parse.hpp>
#include <functional>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Runs the job on the blocking pool and answers its reply; a job that ends without one fails the
// request with "speech task".
template <typename Job> asio::awaitable<RpcResult> run_job(Job job) {
  auto reply = co_await base::run_blocking(std::move(job));
  if (!reply) {
    co_return std::unexpected(rpc_error("internal", "speech task"));
  }
  co_return speech_answer(std::move(*reply));
}

// A method whose work needs only the service.
template <typename Work> MethodArm service_arm(Work work) {
  return [work](Call& call) -> asio::awaitable<RpcResult> {
    auto service = core_speech_service(*call.core);
    auto job = [service, work] { return work(service->models()); };
    co_return co_await run_job(std::move(job));
  };
}

speech::SpeechReply status_reply(speech::ModelsState& models) {
  return speech::ok_reply(speech::compute_status(models));
}

asio::awaitable<RpcResult> open_method(Call& call) {
  auto service = core_speech_service(*call.core);
  auto job = [service, owner = speech_owner_key(call.scope, call.params)] {
    return speech::open_recording_job(service->models(), owner, {});
  };
  co_return co_await run_job(std::move(job));
}

// A method of one recording: "id" is read before anything else that can fail; `work` gets the
// service's state, the id, the owner key and the parameters, and answers the job to run.
template <typename Work> MethodArm recording_arm(Work work) {
  return [work](Call& call) -> asio::awaitable<RpcResult> {
    auto id = recording_id_param(call.params);
    if (!id) {
      co_return std::unexpected(std::move(id.error()));
    }
    auto service = core_speech_service(*call.core);
    auto job = work(service, *id, speech_owner_key(call.scope, call.params), call.params);
    if (!job) {
      co_return speech_answer(std::move(job.error()));
    }
    co_return co_await run_job(std::move(*job));
  };
}

using Service = std::shared_ptr<SpeechService>;
using Job = std::function<speech::SpeechReply()>;

std::expected<Job, speech::SpeechReply> piece_work(Service service, std::string id,
                                                   std::string owner, const json::value& params) {
  auto samples = pcm_param(params);
  if (!samples) {
    return std::unexpected(bad_audio_reply(false));
  }
  return [service, id, owner, samples = std::move(*samples)] {
    return speech::piece_job(service->models(), id, owner, samples);
  };
}

std::expected<Job, speech::SpeechReply> finish_work(Service service, std::string id,
                                                    std::string owner, const json::value& params) {
  return [service, id, owner, tidy = tidy_param(params)] {
    return speech::finish_job(service->models(), id, owner, tidy);
  };
}

std::expected<Job, speech::SpeechReply> cancel_work(Service service, std::string id,
                                                    std::string owner, const json::value&) {
  return [service, id, owner] { return speech::cancel_job(service->models(), id, owner); };
}

asio::awaitable<RpcResult> transcribe_method(Call& call) {
  auto samples = pcm_param(call.params);
  if (!samples) {
    co_return speech_answer(bad_audio_reply(true));
  }
  auto service = core_speech_service(*call.core);
  auto job = [service, samples = std::move(*samples), tidy = tidy_param(call.params)] {
    return speech::transcribe_job(service->models(), samples, {}, tidy);
  };
  co_return co_await run_job(std::move(job));
}

} // namespace

void add_speech_methods(MethodTable& table) {
  table.add("speech.status", service_arm(status_reply));
  table.add("speech.download", service_arm([](speech::ModelsState& models) {
              speech::start_download(models);
              return status_reply(models);
            }));
  table.add("speech.downloadCancel", service_arm([](speech::ModelsState& models) {
              speech::cancel_download(models);
              return status_reply(models);
            }));
  table.add_plain("speech.licenses", [](Call&) -> RpcResult { return speech_licenses(); });
  table.add("speech.open", open_method);
  table.add("speech.piece", recording_arm(piece_work));
  table.add("speech.finish", recording_arm(finish_work));
  table.add("speech.cancel", recording_arm(cancel_work));
  table.add("speech.transcribe", transcribe_method);
}

} // namespace lanternix::core
