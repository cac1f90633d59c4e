// @vitest-environment jsdom
// A dictation from the microphone to the text box against the in-page mock back end, with a
// scripted microphone: the pieces and their size, live and tidied text, the fallback to the
// whole clip, every problem text, "Use what I said", the draft that was left, learning from
// edits, and the button and model dialog of the composer.
import { act, createElement, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { Composer } from "../agent/Composer";
import { resetSpeechMock, speechMock } from "../mock/speech";
import { navigation } from "../state/navigation";
import { setLanguage } from "../i18n/lang";
import { button, draw, failures, page, sent, settle, until, useMockPage } from "../testing/mockPage";
import { speechAvailability } from "./availability";
import type { OpenCapture } from "./capture";
import { Dictation, dictationOf, setDictationDeps, viewWords, type DictationBox } from "./dictation";
import { useDictation } from "./useDictation";

useMockPage();

const RATE = 16000;
const loud = (seconds: number) => Int16Array.from({ length: seconds * RATE }, (_, i) => (i % 2 ? 6000 : -6000));
const quiet = (seconds: number) => new Int16Array(seconds * RATE);

let feed: ((samples: Int16Array) => void) | null = null;
let refusal: Error | null = null;
const microphone: OpenCapture = async (onSamples) => {
  if (refusal) throw refusal;
  feed = onSamples;
  return { close: async () => void (feed = null) };
};
const drafts = new Map<string, string>();

beforeEach(() => {
  resetSpeechMock();
  feed = null;
  refusal = null;
  drafts.clear();
  setDictationDeps({
    open: microphone,
    frames: { request: (run) => setTimeout(() => run(0), 0), now: () => 0, reducedMotion: () => true },
    storeDraft: (_place, key, text) => drafts.set(key, text),
  });
});

function textBox(draftKey: string, text = ""): DictationBox & { text: string } {
  const box = { draftKey, text, read: () => box.text, write: (next: string) => void (box.text = next) };
  return box;
}

/** Starts a dictation into a box and waits until it records. */
async function recordInto(box: DictationBox, place: Dictation = new Dictation("ask")): Promise<Dictation> {
  place.attach(box);
  await act(() => place.start());
  await until(() => place.view.get().phase !== "starting", "recording starts");
  return place;
}

async function speak(...parts: Int16Array[]): Promise<void> {
  for (const part of parts) act(() => feed!(part));
  await settle();
}

const pieceSizes = () => sent("speech.piece").map((p) => atob(String(p.pcm)).length / 2);

describe("a dictation", () => {
  it("sends whole pieces while recording, shows the live text and writes the tidied text", async () => {
    const box = textBox("d1", "Hello");
    const place = await recordInto(box);
    expect(place.view.get().phase).toBe("recording");
    await speak(loud(0.9), loud(0.3));
    await until(() => box.text === "Hello show me the paid", "live text");
    await speak(quiet(0.1));
    await act(() => place.stop());
    const sizes = pieceSizes();
    expect(sizes.slice(0, -1).every((n) => n % 3200 === 0)).toBe(true);
    expect(sizes.reduce((a, b) => a + b, 0)).toBe(1.3 * RATE);
    expect(sent("speech.finish")).toEqual([{ id: sent("speech.piece")[0].id, tidy: true }]);
    expect(sent("speech.transcribe")).toEqual([]);
    expect(box.text).toBe("Hello Show me the paid.");
    expect(viewWords(place.view.get())).toMatchObject({ phase: "idle", problem: null, offer: { said: "show me the paid" } });
    place.useWhatWasSaid();
    expect(box.text).toBe("Hello show me the paid");
  });

  it("tidies at a pause and shows the tidied text with what was heard after it", async () => {
    const box = textBox("d2");
    const place = await recordInto(box);
    await speak(loud(0.6), quiet(1.6));
    await until(() => sent("speech.tidy").length === 1, "a pause tidy");
    await until(() => box.text === "Show me.", "tidied live text");
    await speak(loud(0.45));
    await until(() => box.text === "Show me. the", "more after the tidied text");
    await act(() => place.stop());
  });

  it.each([
    ["gone", 410],
    ["no_recording", 404],
    ["busy", 503],
  ])("transcribes the whole clip exactly once after a finish refused with %s (%i)", async (code, status) => {
    speechMock.finishFailure = { code, message: "x", status };
    const box = textBox("d3");
    const place = await recordInto(box);
    await speak(loud(0.65));
    await act(() => place.stop());
    const clips = sent("speech.transcribe");
    expect(clips.length).toBe(1);
    expect(atob(String(clips[0].pcm)).length / 2).toBe(0.65 * RATE);
    expect(clips[0].tidy).toBe(true);
    expect(box.text).toBe("Show me.");
  });

  it("transcribes the whole clip when the recording could not be opened, and cancels nothing", async () => {
    failures.set("speech.open", { code: "internal", message: "down" });
    const box = textBox("d4");
    const place = await recordInto(box);
    await speak(loud(0.4));
    await act(() => place.stop());
    expect([sent("speech.piece").length, sent("speech.finish").length, sent("speech.transcribe").length, sent("speech.cancel").length]).toEqual([0, 0, 1, 0]);
    expect(box.text).toBe("Show.");
  });

  it("cancels the recording when a piece fails, then transcribes at the end", async () => {
    const box = textBox("d5");
    const place = await recordInto(box);
    await until(() => sent("speech.open").length === 1, "open");
    await settle();
    failures.set("speech.piece", { code: "internal", message: "down" });
    await speak(loud(0.4));
    await until(() => sent("speech.cancel").length === 1, "cancel");
    failures.delete("speech.piece");
    await speak(loud(0.4));
    await act(() => place.stop());
    expect([sent("speech.piece").length, sent("speech.finish").length, sent("speech.transcribe").length]).toEqual([1, 0, 1]);
  });

  it.each([
    ["nothing was recorded", [] as Int16Array[], false, "Nothing was recorded. Try again."],
    ["nothing was heard", [quiet(0.5)], false, "Nothing was heard. Try again a little closer to the microphone."],
    ["the recogniser wrote nothing", [loud(0.5)], true, "Nothing was heard. Try again a little closer to the microphone."],
  ])("says so when %s", async (_name, audio, deaf, problem) => {
    speechMock.deaf = deaf;
    const box = textBox("d6", "kept");
    const place = await recordInto(box);
    await speak(...audio);
    await act(() => place.stop());
    expect(viewWords(place.view.get())).toMatchObject({ phase: "idle", problem });
    expect(box.text).toBe("kept");
  });

  it.each([
    ["NotAllowedError", "Lanternix may not use the microphone. Allow it in your system's settings, then try again."],
    ["NotFoundError", "No microphone was found."],
    ["NotReadableError", "The microphone is in use by another app."],
    ["TypeError", "The microphone could not be started."],
  ])("a microphone refusing with %s says %j and leaves nothing open", async (name, problem) => {
    refusal = Object.assign(new Error("refused"), { name });
    const place = await recordInto(textBox("d7"));
    expect(viewWords(place.view.get())).toMatchObject({ phase: "idle", problem });
    await until(() => sent("speech.open").length === 1, "open");
    await until(() => sent("speech.cancel").length === 1, "the opened recording is given back");
  });

  it("a notice shown before a change of language reads in the new one", async () => {
    refusal = Object.assign(new Error("refused"), { name: "NotFoundError" });
    const place = await recordInto(textBox("d9"));
    expect(viewWords(place.view.get()).problem).toBe("No microphone was found.");
    setLanguage("zh");
    expect(viewWords(place.view.get()).problem).toBe("没有找到麦克风。");
    setLanguage("en");
  });

  it("shows the core's own message for other refusals, else the plain one, and takes the live words back", async () => {
    speechMock.finishFailure = { code: "too_long", message: "Keep a recording under 3 minutes.", status: 413 };
    const box = textBox("d8", "Hi");
    const place = await recordInto(box);
    await speak(loud(0.4));
    await until(() => box.text === "Hi show", "live text");
    await act(() => place.stop());
    expect(viewWords(place.view.get()).problem).toBe("Keep a recording under 3 minutes.");
    expect(box.text).toBe("Hi");
    speechMock.finishFailure = null;
    failures.set("speech.transcribe", { code: "remote_offline", message: "The computer is offline." });
    failures.set("speech.open", { code: "remote_offline", message: "The computer is offline." });
    await recordInto(textBox("d8"), place);
    await speak(loud(0.4));
    await act(() => place.stop());
    expect(viewWords(place.view.get()).problem).toBe("Voice input is not available right now. Type your message instead.");
  });

  it("leaves everything when the page goes away", async () => {
    const box = textBox("d10");
    const place = dictationOf("ai-editor");
    await recordInto(box, place);
    await speak(loud(0.4), quiet(1.6));
    await until(() => sent("speech.tidy").length === 1, "a pause tidy");
    act(() => void window.dispatchEvent(new Event("pagehide")));
    expect(place.view.get().phase).toBe("idle");
    await until(() => sent("speech.cancel").length === 1, "the recording is cancelled");
    expect(feed).toBeNull();
    expect(sent("speech.finish")).toEqual([]);
  });

  it("keeps a result for the draft it was dictated into when another draft is shown", async () => {
    const place = await recordInto(textBox("tab-a", "Hi"));
    await speak(loud(0.4));
    const other = textBox("tab-b", "other");
    place.attach(other);
    await act(() => place.stop());
    expect(drafts.get("tab-a")).toBe("Hi Show.");
    expect(other.text).toBe("other");
    expect(place.view.get().offer).toBeNull();
  });

  it.each([
    ["an edited text teaches both versions", "Show me the orders", [{ before: "Show me.", after: "Show me the orders" }]],
    ["an unchanged text teaches nothing", " Show me. ", []],
    ["an emptied text teaches nothing", "  ", []],
  ])("%s", async (_name, sentText, learned) => {
    const box = textBox("d9");
    const place = await recordInto(box);
    await speak(loud(0.6));
    await act(() => place.stop());
    place.sent("d9", sentText);
    place.sent("d9", sentText);
    await settle();
    expect(sent("speech.learn")).toEqual(learned);
  });
});

function Host({ draftKey }: { draftKey: string }) {
  const [text, setText] = useState("");
  const dictation = useDictation("ai-editor", draftKey, { disabled: false, onText: setText });
  return createElement(Composer, { keyId: draftKey, text, onText: setText, onSend: () => dictation.sent(text), onStop: () => undefined, busy: false, canSend: true, placeholder: "Ask", maxHeight: 100, dictation });
}

describe("the composer's microphone", () => {
  beforeEach(() => {
    speechAvailability.set("unknown");
    window.history.replaceState(null, "", "/?mock&speech");
    Object.defineProperty(window, "isSecureContext", { value: true, configurable: true });
    Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia: () => undefined }, configurable: true });
    vi.stubGlobal("AudioContext", class {});
  });
  afterEach(() => vi.unstubAllGlobals());

  const mic = () => document.querySelector<HTMLButtonElement>("button.lanx-mic");

  it.each([
    ["answers", null, true],
    ["has no speech", { code: "no_speech", message: "" }, false],
    ["does not know the method", { code: "not_found", message: "" }, false],
    ["fails otherwise", { code: "internal", message: "" }, true],
  ])("shows a microphone when the speech status %s: %s", async (_name, failure, shown) => {
    if (failure) failures.set("speech.status", failure);
    await draw(createElement(Host, { draftKey: "c1" }));
    await until(() => speechAvailability.get() !== "unknown", "availability");
    await settle();
    expect(!!mic()).toBe(shown);
  });

  it("shows no microphone in the mock page without speech", async () => {
    window.history.replaceState(null, "", "/?mock");
    await draw(createElement(Host, { draftKey: "c2" }));
    await until(() => speechAvailability.get() !== "unknown", "availability");
    expect(mic()).toBeNull();
  });

  it("dictates into the box, labelled by its state, and the box is read-only meanwhile", async () => {
    await draw(createElement(Host, { draftKey: "c3" }));
    await until(() => !!mic(), "the microphone");
    expect(mic()!.getAttribute("aria-label")).toBe("Dictate · Right-click or long-press for dictation words");
    await act(async () => mic()!.click());
    await until(() => mic()!.getAttribute("aria-pressed") === "true", "recording");
    expect(mic()!.getAttribute("aria-label")).toBe("Stop and write down what you said");
    expect(mic()!.textContent).toBe("0:00");
    expect(document.querySelector("textarea")!.readOnly).toBe(true);
    await speak(loud(0.6));
    await act(async () => mic()!.click());
    await until(() => document.querySelector("textarea")!.value === "Show me.", "the final text");
    expect(page()).toContain("Tidied up from what you said.");
    await act(async () => button("Use what I said").click());
    expect(document.querySelector("textarea")!.value).toBe("show me");
    expect(document.querySelector("textarea")!.readOnly).toBe(false);
  });

  it("opens the dictation words on a right-click", async () => {
    await draw(createElement(Host, { draftKey: "c5" }));
    await until(() => !!mic(), "the microphone");
    act(() => void mic()!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
    expect(navigation.get().pane).toBe("dictation");
    expect(sent("speech.open")).toEqual([]);
  });

  it("says in one sentence that this build has no speech model and offers no download", async () => {
    speechMock.state = "unavailable";
    await draw(createElement(Host, { draftKey: "c6" }));
    await until(() => !!mic(), "the microphone");
    const sentence = "Voice input is not available in this build of Lanternix: it comes without the speech model.";
    expect([mic()!.dataset.state, mic()!.getAttribute("aria-label"), mic()!.disabled]).toEqual(["absent", sentence, false]);
    await act(async () => mic()!.click());
    await until(() => page().includes(sentence), "the sentence");
    expect(page()).not.toContain("Download the speech model?");
    expect([sent("speech.download"), sent("speech.open")]).toEqual([[], []]);
  });

  it("offers the download of a missing model with its size, then follows it", async () => {
    speechMock.state = "missing";
    await draw(createElement(Host, { draftKey: "c4" }));
    await until(() => !!mic(), "the microphone");
    await act(async () => mic()!.click());
    await until(() => page().includes("Download the speech model?"), "the dialog");
    expect(page()).toContain("This computer needs the speech model, about 1.4 GB, once — shared by Solvance apps. What you say is written down on this computer, never on a server.");
    await act(async () => button("Download").click());
    await until(() => page().includes("Downloading the speech model"), "the progress");
    expect(page()).toContain("25% · 362 MB of 1.4 GB");
    expect(sent("speech.open")).toEqual([]);
  });
});
