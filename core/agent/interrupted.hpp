// Turns the program was running when it stopped (a crash, a kill, a quit mid-answer) never wrote
// their answer: at the next start each such conversation, whose last message is the user's, gets
// an answer with no parts that says the reply was interrupted, so the question does not hang
// unanswered and the next message follows an answer.
#pragma once

namespace lanternix::core {

struct Core;

// Runs once while the core opens, before any request; store failures leave the rows as they are.
void close_interrupted_turns(Core& core);

} // namespace lanternix::core
