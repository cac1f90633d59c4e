// Learning from the user's edits: the text dictation left in the box is compared with the text
// that was sent, the places where a few words were replaced by a few others are shown to the
// fast model, and the replacements it judges to fix a misheard word come back as learned
// corrections (what the recogniser wrote, what the speaker meant).
//
// The step is conservative: only short, local replacements are shown (at most ten), the model
// only chooses among them, and every correction it returns must literally occur in the texts.
#pragma once

#include "speech-kit/fast_model.hpp"
#include "speech-kit/vocab.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::speech {

struct LearningOutcome {
  std::vector<Correction> learned; // in the order of the model's answer
  std::uint32_t candidates = 0;    // the edits shown to the model
  std::optional<std::string> problem;
};

extern const std::string learn_prompt;

LearningOutcome learn_from_edit(FastModel& runner, const std::string& before,
                                const std::string& after, const CancelFlag& cancel);

} // namespace lanternix::speech
