// The mock's speech service: a model that is ready (or missing, then downloaded over a few status
// calls, or not in this build at all), and a recogniser that writes one word of a fixed phrase for every 0.3 s of sound it is
// sent, treats a quiet tail as a pause and tidies by capitalising. `speechMock` lets tests make
// the model missing, a finish refuse, or a recording hear nothing.

import type { Handler } from "./handlers";
import { fail, mockId } from "./util";

const PHRASE = "show me the paid orders of last week by day".split(" ");
const RATE = 16000;
const LOUD = 300;
const PACKED = 1446999970;

export const speechMock: {
  state: "ready" | "missing" | "downloading" | "unavailable";
  done: number;
  finishFailure: { code: string; message: string; status: number } | null;
  deaf: boolean;
} = { state: "ready", done: 0, finishFailure: null, deaf: false };

export function resetSpeechMock(): void {
  Object.assign(speechMock, { state: "ready", done: 0, finishFailure: null, deaf: false });
  recordings.clear();
}

interface MockRecording {
  loud: number;
  quiet: number;
}

const recordings = new Map<string, MockRecording>();

function samplesOf(pcm: unknown): Int16Array {
  const binary = atob(typeof pcm === "string" ? pcm : "");
  const out = new Int16Array(binary.length >> 1);
  for (let i = 0; i < out.length; i++) out[i] = (binary.charCodeAt(2 * i) | (binary.charCodeAt(2 * i + 1) << 8)) << 16 >> 16;
  return out;
}

function listen(recording: MockRecording, samples: Int16Array): void {
  for (const s of samples) {
    if (Math.abs(s) >= LOUD) {
      recording.loud++;
      recording.quiet = 0;
    } else recording.quiet++;
  }
}

function heard(recording: MockRecording): string {
  if (speechMock.deaf) return "";
  return PHRASE.slice(0, Math.min(PHRASE.length, Math.floor(recording.loud / (0.3 * RATE)))).join(" ");
}

const tidy = (text: string) => (text ? `${text[0].toUpperCase()}${text.slice(1)}.` : "");

function finalOf(recording: MockRecording) {
  const text = heard(recording);
  return text ? { text: tidy(text), said: text } : { text: "" };
}

function recordingOf(params: Record<string, unknown>): MockRecording {
  const found = recordings.get(String(params.id));
  if (!found) fail("no_recording", "That recording is no longer open.", { status: 404 });
  return found;
}

function status() {
  if (speechMock.state === "downloading") {
    speechMock.done = Math.min(PACKED, speechMock.done + PACKED / 4);
    if (speechMock.done >= PACKED) speechMock.state = "ready";
    else return { state: "downloading", done: speechMock.done, total: PACKED };
  }
  if (speechMock.state === "unavailable") return { state: "unavailable", models: false, library: true, message: NOT_IN_THIS_BUILD };
  return speechMock.state === "missing" ? { state: "missing", packed: PACKED } : { state: "ready" };
}

const NOT_IN_THIS_BUILD = "This build of Lanternix carries no speech model: it has no checksums for the model files, so it can neither download nor check them.";

export const speechHandlers: Record<string, Handler> = {
  "speech.status": () => status(),
  "speech.download": () => {
    if (speechMock.state === "unavailable") fail("not_in_this_build", NOT_IN_THIS_BUILD, { status: 501 });
    if (speechMock.state === "missing") speechMock.state = "downloading";
    return status();
  },
  "speech.open": () => {
    if (speechMock.state !== "ready") fail("not_installed", "This computer needs the speech model first.", { status: 409 });
    const id = mockId("rec").replace("_", "");
    recordings.set(id, { loud: 0, quiet: 0 });
    return { id };
  },
  "speech.piece": (params) => {
    const recording = recordingOf(params);
    listen(recording, samplesOf(params.pcm));
    const text = heard(recording);
    const quiet = recording.quiet / RATE;
    const settled = quiet >= 0.5 ? text : text.split(" ").slice(0, -1).join(" ");
    return { text, settled, quiet, parts: [{ state: quiet >= 0.5 ? "done" : "writing" }] };
  },
  "speech.tidy": (params) => {
    const text = heard(recordingOf(params));
    return { heard: text, text: tidy(text), tidied: true };
  },
  "speech.tidyCancel": () => ({ cancelled: false }),
  "speech.finish": (params) => {
    const recording = recordingOf(params);
    recordings.delete(String(params.id));
    const failure = speechMock.finishFailure;
    if (failure) fail(failure.code, failure.message, { status: failure.status });
    return finalOf(recording);
  },
  "speech.cancel": (params) => {
    recordings.delete(String(params.id));
    return { ok: true };
  },
  "speech.transcribe": (params) => {
    const recording = { loud: 0, quiet: 0 };
    listen(recording, samplesOf(params.pcm));
    return finalOf(recording);
  },
  "speech.learn": () => ({ pairs: 1, candidates: 1, stored: "local" }),
};
