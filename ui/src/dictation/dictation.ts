// The dictation of each place ("ai-editor" beside a query tab, "ask" on the Ask screen): its state
// (idle, starting, recording, working), the elapsed time, the notice line (a tidied offer or a
// problem) and the text box it writes into. A place's dictation outlives the composer that started
// it: the text goes to the box only while the attached box shows the same draft, and into that
// draft otherwise, so a result stays with the tab it was dictated for.

import { rpcCall } from "../client";
import { localized } from "../i18n/lang";
import { toastWords, type ToastText } from "../kit/toasts";
import { smallStore, type SmallStore } from "../state/smallStore";
import { LONGEST_SECONDS } from "./audio";
import { openMicrophone, type OpenCapture } from "./capture";
import { joinDictated } from "./joinText";
import { learnFromSent, rememberDictated } from "./learning";
import { Recording } from "./recording";
import { LiveReveal, pageFrames, type Frames } from "./reveal";
import type { SpeechCall } from "./upload";

export type Place = "ai-editor" | "ask";
export type Phase = "idle" | "starting" | "recording" | "working";

/** The text box a composer attaches: its draft and a way to read and write its text. */
export interface DictationBox {
  draftKey: string;
  read(): string;
  write(text: string): void;
}

export interface Offer {
  draftKey: string;
  before: string;
  said: string;
}

/** A notice's words, as a toast's are: a server's own text as it came, or said afresh in the language in force. */
export type NoticeWords = ToastText;

export interface DictationView {
  phase: Phase;
  elapsed: number;
  /** Given as a function where the page chooses the words, so a change of language says them again. */
  problem: NoticeWords | null;
  offer: Offer | null;
}

/** The view with its notice's words as they read now. */
export function viewWords(view: DictationView): Omit<DictationView, "problem"> & { problem: string | null } {
  return { ...view, problem: view.problem === null ? null : toastWords(view.problem) };
}

export interface DictationDeps {
  call: SpeechCall;
  open: OpenCapture;
  frames: Frames;
  /** Stores a final text into a draft that no attached box shows. */
  storeDraft: (place: Place, draftKey: string, text: string) => void;
  now: () => number;
}

const IDLE: DictationView = { phase: "idle", elapsed: 0, problem: null, offer: null };

let deps: DictationDeps = {
  call: (method, params) => rpcCall(method, params),
  open: openMicrophone,
  frames: pageFrames,
  storeDraft: () => undefined,
  now: () => Date.now(),
};

const currentFrames: Frames = {
  request: (run) => deps.frames.request(run),
  now: () => deps.frames.now(),
  reducedMotion: () => deps.frames.reducedMotion(),
};

/** Replaces some of what dictation talks to (tests, and the screens' draft stores). */
export function setDictationDeps(next: Partial<DictationDeps>): void {
  deps = { ...deps, ...next };
}

export class Dictation {
  readonly view: SmallStore<DictationView> = smallStore(IDLE);
  private box: DictationBox | null = null;
  private recording: Recording | null = null;
  private target: { draftKey: string; before: string } | null = null;
  private clock: ReturnType<typeof setInterval> | null = null;
  private readonly reveal = new LiveReveal((shown) => this.writeLive(shown), currentFrames);

  constructor(readonly place: Place) {}

  /** The box now shown; a change of draft clears the offer and the problem. */
  attach(box: DictationBox): void {
    const changed = this.box?.draftKey !== box.draftKey;
    this.box = box;
    if (changed) this.update({ offer: null, problem: null });
  }

  detach(box: DictationBox): void {
    if (this.box === box) this.box = null;
  }

  async start(): Promise<void> {
    if (this.view.get().phase !== "idle" || !this.box) return;
    this.target = { draftKey: this.box.draftKey, before: this.box.read() };
    this.reveal.reset();
    const recording = new Recording(deps.call, (text) => this.reveal.set(text));
    this.recording = recording;
    this.update({ phase: "starting", elapsed: 0, problem: null, offer: null });
    const problem = await recording.listen(deps.open);
    if (this.recording !== recording) return;
    if (problem) return this.end(problem);
    const started = deps.now();
    this.update({ phase: "recording" });
    this.clock = setInterval(() => {
      const elapsed = (deps.now() - started) / 1000;
      this.update({ elapsed });
      if (elapsed >= LONGEST_SECONDS) void this.stop();
    }, 250);
  }

  async stop(): Promise<void> {
    const recording = this.recording;
    if (!recording || this.view.get().phase !== "recording") return;
    this.stopClock();
    this.reveal.freeze();
    this.update({ phase: "working" });
    const outcome = await recording.stop();
    if (this.recording !== recording) return;
    if (!outcome.ok) {
      // The live words were only provisional: the box gets back what it held before.
      this.writeLive("");
      return this.end(outcome.problem);
    }
    this.reveal.finish();
    const { draftKey, before } = this.target!;
    const text = joinDictated(before, outcome.final.text);
    this.put(draftKey, text);
    // The offer belongs to the box it was dictated into; another draft shown now never sees it.
    const offered = outcome.final.said && this.box?.draftKey === draftKey;
    this.end(null, offered ? { draftKey, before, said: outcome.final.said! } : null);
  }

  /** Leaves a running dictation: the microphone, a tidy and the recording on the core. */
  cancel(): void {
    if (!this.recording) return;
    this.recording.abandon();
    this.end(null);
  }

  /** The person typed: the tidied offer no longer fits the text. */
  typed(): void {
    if (this.view.get().offer) this.update({ offer: null });
  }

  /** The draft's message went out: learn from what was changed in it and drop the offer. */
  sent(draftKey: string, text: string): void {
    learnFromSent(deps.call, draftKey, text);
    if (this.view.get().offer) this.update({ offer: null });
  }

  /** Puts the words as spoken back in place of the tidied text. */
  useWhatWasSaid(): void {
    const offer = this.view.get().offer;
    if (!offer) return;
    this.put(offer.draftKey, joinDictated(offer.before, offer.said));
    this.update({ offer: null });
  }

  /** Shows a line in the notice (the model is ready, for one). */
  tell(text: NoticeWords): void {
    this.update({ problem: text });
  }

  private put(draftKey: string, text: string): void {
    if (this.box?.draftKey === draftKey) this.box.write(text);
    else deps.storeDraft(this.place, draftKey, text);
    rememberDictated(draftKey, text);
  }

  private writeLive(shown: string): void {
    const target = this.target;
    if (target && this.box?.draftKey === target.draftKey) this.box.write(joinDictated(target.before, shown));
  }

  private end(problem: NoticeWords | null, offer: Offer | null = null): void {
    this.stopClock();
    this.recording = null;
    this.update({ phase: "idle", problem, offer });
  }

  private stopClock(): void {
    if (this.clock !== null) clearInterval(this.clock);
    this.clock = null;
  }

  private update(patch: Partial<DictationView>): void {
    this.view.set((old) => ({ ...old, ...patch }));
  }
}

const places = new Map<Place, Dictation>();

export function dictationOf(place: Place): Dictation {
  let found = places.get(place);
  if (!found) places.set(place, (found = new Dictation(place)));
  return found;
}

// Leaving the page leaves every dictation, so that no recording stays open on the core.
if (typeof window !== "undefined") window.addEventListener("pagehide", () => places.forEach((place) => place.cancel()));

/** The notice shown over a tidied result. */
export const tidiedNotice = () => localized("已按你说的整理。", "Tidied up from what you said.");
export const useWhatISaidLabel = () => localized("用我原话", "Use what I said");
