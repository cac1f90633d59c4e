// Learning from edits: the text dictation last left in each draft is remembered, and when the
// message goes out changed, the core is told both versions so that the recogniser learns the
// correction. Failures are the core's business and are not shown.

import type { SpeechCall } from "./upload";

const dictated = new Map<string, string>();

export function rememberDictated(draftKey: string, text: string): void {
  dictated.set(draftKey, text);
}

/** The message of a draft was sent: forget what dictation left there, and learn when it was edited. */
export function learnFromSent(call: SpeechCall, draftKey: string, sent: string): void {
  const before = dictated.get(draftKey);
  dictated.delete(draftKey);
  if (before === undefined) return;
  const after = sent.trim();
  if (!after || before.trim() === after) return;
  call("speech.learn", { before, after: sent }).catch(() => undefined);
}
