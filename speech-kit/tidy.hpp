// Transcript tidy-up: the fast model rewrites a finished dictation into the message the speaker
// meant (or, when asked only to correct, fixes misheard words), with the speaker's vocabulary in
// its system prompt.
//
// Nothing here fails a request: whatever goes wrong, the caller gets the recognised text back
// unchanged and the attempt says why. Answers are cleaned of code fences, the dictation wrapper
// and enclosing quotes, then refused when their language class differs from the dictation's or
// their length is implausible for a rewrite (or a correction) of it.
#pragma once

#include "speech-kit/fast_model.hpp"
#include "speech-kit/vocab.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::speech {

// The vocabulary and the fast model a recording or a whole clip starts with.
struct DictationContext {
  std::vector<std::string> team_words;
  std::vector<std::string> own_words;
  std::vector<Correction> corrections; // most used first
  std::shared_ptr<FastModel> runner = std::make_shared<NoFastModel>();
};

// What the learned corrections say the speaker meant, in order.
std::vector<std::string> meant_words(const DictationContext& context);

struct TidySkip {
  enum class Kind { None, TooLong, Rejected, Cancelled, Failed };
  Kind kind = Kind::None;
  std::string text; // Rejected: "wrong language" or "implausible length"; Failed: the error
};

// One request to the fast model.
struct TidyAttempt {
  std::string text; // the cleaned answer when accepted, else the recognised text
  bool accepted = false;
  TidySkip skip;
};

// The finished text as the user gets it.
struct TidyResult {
  std::string text;
  bool fixed = false;  // the fast model's answer was accepted
  bool tidied = false; // the rewrite was accepted and changed the text
  std::optional<std::string> said;
  float seconds = 0.f;
};

extern const std::string rewrite_prompt;
extern const std::string correct_prompt;

inline constexpr std::size_t longest_tidy_text = 4000; // characters

// The base prompt with the vocabulary lines just before its last line.
std::string prompt_with_vocabulary(const std::string& base, const DictationContext& context);

// The answer without white space at its ends, a code fence, the dictation wrapper or quotes.
std::string clean_answer(std::string_view answer);

// One request with `base` (the rewrite or the correct-only prompt; `rewrite` picks the bounds).
TidyAttempt tidy_once(FastModel& runner, const std::string& base, bool rewrite,
                      const std::string& text, const DictationContext& context,
                      const CancelFlag& cancel);

// The finish's tidy-up; `earlier` is a pause tidy-up's rewrite of exactly this text.
TidyResult tidy_dictation(const DictationContext& context, const std::string& text, float seconds,
                          bool rewrite, std::optional<TidyAttempt> earlier);

} // namespace lanternix::speech
