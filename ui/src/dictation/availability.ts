// Whether this page offers dictation at all, asked once: the core's speech status answers, or
// refuses with "no_speech" or "not_found" when this computer has no speech input. A build that
// lacks what speech needs answers "unavailable" with what it lacks: the microphone then stays, to
// say so in one sentence, and offers no download. A tablet whose computer is offline asks again
// later. The in-page mock back end has no speech unless its address carries "speech".

import { pageMode, rpcCall } from "../client";
import { smallStore } from "../state/smallStore";
import { modelStatusOf, type Lack } from "./modelStatus";

export type Availability = "unknown" | "available" | "unavailable" | Lack;

export const speechAvailability = smallStore<Availability>("unknown");

let asking: Promise<void> | null = null;

export function availabilityAfter(error: unknown): Availability {
  const code = typeof error === "object" && error !== null ? (error as { code?: unknown }).code : undefined;
  if (code === "no_speech" || code === "not_found") return "unavailable";
  if (code === "remote_offline") return "unknown";
  return "available";
}

/** What this build lacks for speech input, when the availability says so. */
export const lackOf = (availability: Availability): Lack | null => (availability === "models" || availability === "library" ? availability : null);

function mockHasSpeech(): boolean {
  return typeof location !== "undefined" && new URLSearchParams(location.search).has("speech");
}

/** Asks the core once (again while the answer is still unknown). */
export function checkAvailability(): Promise<void> {
  if (speechAvailability.get() !== "unknown") return Promise.resolve();
  if (pageMode.isMock && !mockHasSpeech()) {
    speechAvailability.set("unavailable");
    return Promise.resolve();
  }
  asking ??= rpcCall("speech.status", {}).then(
    (answer) => speechAvailability.set(modelStatusOf(answer).lacks ?? "available"),
    (error: unknown) => speechAvailability.set(availabilityAfter(error)),
  ).finally(() => (asking = null));
  return asking;
}
