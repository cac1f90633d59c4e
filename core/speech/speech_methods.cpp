#include "core/speech/speech_methods.hpp"

#include "base/async/blocking.hpp"
#include "cloud/addresses.hpp"
#include "core/dispatch.hpp"
#include "core/params.hpp"
#include "core/speech/dictation_cloud.hpp"
#include "core/speech/fast_model_choice.hpp"
#include "core/speech/speech_params.hpp"
#include "core/speech/speech_service.hpp"
#include "core/speech/vocabulary_methods.hpp"
#include "core/teams/team/svteams.hpp"
#include "speech-kit/jobs.hpp"
#include "speech-kit/learn.hpp"
#include "speech-kit/status.hpp"
#include "speech-kit/text.hpp"

#include <boost/asio/this_coro.hpp>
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

// The dictation context of the request's scope, with the workspace's fast model.
asio::awaitable<speech::DictationContext> request_context(Call& call,
                                                          std::shared_ptr<SpeechService> service) {
  auto executor = co_await asio::this_coro::executor;
  auto runner = fast_model_for(*call.core, *service, call.scope, executor);
  std::string scope = dictation_scope(*call.core, call.scope);
  co_return co_await fetch_dictation_words(*call.core, std::move(service), std::move(scope),
                                           std::move(runner));
}

asio::awaitable<RpcResult> open_method(Call& call) {
  auto service = core_speech_service(*call.core);
  auto context = co_await request_context(call, service);
  auto job = [service, owner = speech_owner_key(call.scope, call.params),
              context = std::move(context)]() mutable {
    return speech::open_recording_job(service->models(), owner, std::move(context));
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
  service->cancel_tidy(id);
  return [service, id, owner] { return speech::cancel_job(service->models(), id, owner); };
}

// The flag is registered before the job is queued, so that a "speech.tidyCancel" that comes
// while the job waits for a thread still reaches it.
std::expected<Job, speech::SpeechReply> tidy_work(Service service, std::string id,
                                                  std::string owner, const json::value&) {
  return [service, id, owner, flag = service->register_tidy(id)] {
    auto reply = speech::pause_tidy_job(service->models(), id, owner, flag);
    service->unregister_tidy(id);
    return reply;
  };
}

asio::awaitable<RpcResult> tidy_cancel_method(Call& call) {
  auto id = recording_id_param(call.params);
  if (!id) {
    co_return std::unexpected(std::move(id.error()));
  }
  const bool cancelled = core_speech_service(*call.core)->cancel_tidy(*id);
  co_return json::object{{"cancelled", cancelled}};
}

VocabularyCaller vocabulary_caller(Call& call) {
  return {core_speech_service(*call.core), cloud::site_base_url(), cloud_account_token(*call.core),
          dictation_scope(*call.core, call.scope)};
}

asio::awaitable<RpcResult> vocabulary_method(Call& call) {
  auto reply = co_await read_vocabulary(vocabulary_caller(call));
  co_return speech_answer(std::move(reply));
}

MethodArm vocabulary_edit(std::string kind) {
  return [kind](Call& call) -> asio::awaitable<RpcResult> {
    auto caller = vocabulary_caller(call);
    std::string edit = kind;
    json::value params = call.params;
    auto reply = co_await edit_vocabulary(std::move(caller), std::move(edit), std::move(params));
    co_return speech_answer(std::move(reply));
  };
}

std::string text_param(const json::value& params, std::string_view key) {
  const auto& value = param(params, key);
  return value.is_string() ? std::string(value.get_string()) : std::string();
}

// Where the learned corrections went: "local", "site" or "dropped".
asio::awaitable<std::string> store_learned(VocabularyCaller caller,
                                           std::vector<speech::Correction> learned) {
  std::string stored;
  if (!caller.token) {
    stored = speech::merge_learned_pairs(caller.service->vocabulary_file, learned);
  } else {
    json::array sent;
    for (std::size_t i = 0; i < learned.size() && i < 10; ++i) {
      sent.push_back(json::object{{"heard", learned[i].heard}, {"meant", learned[i].meant}});
    }
    DictationCall call{"POST", caller.site, dictation_path(caller.scope) + "/pairs", *caller.token,
                       json::object{{"pairs", std::move(sent)}}};
    auto outcome = co_await dictation_request(std::move(call));
    stored = outcome.kind == DictationOutcome::Kind::Ok ? "site"
             : outcome.kind == DictationOutcome::Kind::SignedOut
                 ? speech::merge_learned_pairs(caller.service->vocabulary_file, learned)
                 : "dropped";
  }
  caller.service->forget_cached_context(caller.scope);
  co_return stored;
}

asio::awaitable<RpcResult> learn_method(Call& call) {
  std::string before = text_param(call.params, "before");
  std::string after = text_param(call.params, "after");
  if (speech::trim_white_space(before).empty() || speech::trim_white_space(after).empty()) {
    co_return std::unexpected(rpc_error("bad_request", "missing before / after"));
  }
  auto caller = vocabulary_caller(call);
  auto executor = co_await asio::this_coro::executor;
  auto runner = fast_model_for(*call.core, *caller.service, call.scope, executor);
  auto job = [runner, before = std::move(before), after = std::move(after)] {
    return speech::learn_from_edit(*runner, before, after, *speech::CancelFlag::make());
  };
  auto outcome = co_await base::run_blocking(std::move(job));
  if (!outcome) {
    co_return std::unexpected(rpc_error("internal", "speech task"));
  }
  json::object answer{{"pairs", outcome->learned.size()}, {"candidates", outcome->candidates}};
  if (outcome->learned.empty()) {
    answer["stored"] = nullptr;
    co_return answer;
  }
  answer["stored"] = co_await store_learned(std::move(caller), std::move(outcome->learned));
  co_return answer;
}

asio::awaitable<RpcResult> transcribe_method(Call& call) {
  auto service = core_speech_service(*call.core);
  auto context = co_await request_context(call, service);
  auto samples = pcm_param(call.params);
  if (!samples) {
    co_return speech_answer(bad_audio_reply(true));
  }
  auto job = [service, samples = std::move(*samples), tidy = tidy_param(call.params),
              context = std::move(context)] {
    return speech::transcribe_job(service->models(), samples, context, tidy);
  };
  co_return co_await run_job(std::move(job));
}

} // namespace

void add_speech_methods(MethodTable& table) {
  table.add("speech.status", service_arm(status_reply));
  table.add("speech.download", service_arm([](speech::ModelsState& models) {
              if (!models.support.complete()) {
                return speech::error_reply(
                    speech::SpeechError::not_in_this_build(models.support.text()));
              }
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
  table.add("speech.tidy", recording_arm(tidy_work));
  table.add("speech.tidyCancel", tidy_cancel_method);
  table.add("speech.learn", learn_method);
  table.add("speech.vocabulary", vocabulary_method);
  table.add("speech.vocabulary.myWords", vocabulary_edit("my-words"));
  table.add("speech.vocabulary.teamWords", vocabulary_edit("team-words"));
  table.add("speech.vocabulary.forget", vocabulary_edit("forget"));
  table.add("speech.vocabulary.promote", vocabulary_edit("promote"));
}

} // namespace lanternix::core
