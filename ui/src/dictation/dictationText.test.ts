// The arithmetic and the words of dictation: joining dictated text, speech errors and the texts
// they show, microphone refusals by platform, model sizes and progress, the 16 kHz resampler, the
// pieces and their Base64, and the pace of the live text.
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import { toastWords } from "../kit/toasts";
import { PIECE_SAMPLES, PieceCutter, pcmBase64, Resampler } from "./audio";
import { availabilityAfter } from "./availability";
import { changedMiddle, joinDictated } from "./joinText";
import { downloadSize, downloadText, modelStatusOf, progressLine, progressPercent } from "./modelStatus";
import { LiveReveal, type Frames } from "./reveal";
import { failureText, finishFallsBack, speechErrorOf } from "./speechError";
import { elapsedText, micProblem, modelReadyText, platformOf, problemText, sizeText, touchMode } from "./texts";

afterEach(() => setLanguage("en"));

describe("joining dictated words to the box's text", () => {
  it.each([
    ["Hello", "你好", "Hello你好"],
    ["Hello ", "world", "Hello world"],
    ["Hello", "  world ", "Hello world"],
    ["Hello   ", "world", "Hello world"],
    ["你好", "world", "你好world"],
    ["line\n", "next", "line\nnext"],
    ["", "world", "world"],
    ["   ", "world", "world"],
    ["Hello", "   ", "Hello"],
    ["价格：", "多少", "价格：多少"],
  ])("%j then %j gives %j", (before, said, joined) => {
    expect(joinDictated(before, said)).toBe(joined);
  });

  it.each([
    ["abc", "abc", [3, 3, ""]],
    ["Hello wor", "Hello world", [9, 9, "ld"]],
    ["Hello world", "Hello, world", [5, 5, ","]],
    ["one two", "one three two", [5, 5, "hree t"]],
  ])("only the middle of %j changes to make %j", (old, next, middle) => {
    expect(changedMiddle(old, next)).toEqual(middle);
  });
});

describe("speech errors", () => {
  it.each([
    [{ code: "gone", message: "That recording is no longer open.", data: { status: 410 } }, { status: 410, code: "gone", message: "That recording is no longer open." }],
    [{ code: "remote_offline", message: "offline" }, { status: 0, code: "remote_offline", message: "offline" }],
    [{ code: "not_found", message: "unknown method" }, { status: 404, code: "not_found", message: "unknown method" }],
    [{ code: "", message: "", data: { status: 409 } }, { status: 409, code: "", message: "" }],
    [{ code: "speech", message: "x", data: { status: "500" } }, { status: 500, code: "speech", message: "x" }],
    [new Error("boom"), { status: 0, code: "offline", message: "" }],
    ["text", { status: 0, code: "offline", message: "" }],
  ])("%j is %j", (error, speech) => {
    expect(speechErrorOf(error)).toEqual(speech);
  });

  it.each([
    [{ status: 503, code: "busy", message: "The computer is busy." }, "The computer is busy."],
    [{ status: 0, code: "remote_offline", message: "The computer is offline." }, "Voice input is not available right now. Type your message instead."],
    [{ status: 500, code: "speech", message: "" }, "Voice input is not available right now. Type your message instead."],
  ])("a failure %j shows %j", (error, text) => {
    expect(toastWords(failureText(error))).toBe(text);
  });

  it.each([
    [404, true],
    [410, true],
    [503, true],
    [409, false],
    [500, false],
    [0, false],
  ])("a finish refused with %i falls back to the whole clip: %s", (status, falls) => {
    expect(finishFallsBack({ status, code: "x", message: "" })).toBe(falls);
  });

  it.each([
    [{ code: "no_speech" }, "unavailable"],
    [{ code: "not_found" }, "unavailable"],
    [{ code: "remote_offline" }, "unknown"],
    [{ code: "internal" }, "available"],
  ])("a status refused with %j leaves speech %s", (error, availability) => {
    expect(availabilityAfter(error)).toBe(availability);
  });
});

describe("microphone refusals", () => {
  it.each([
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", 5, "android"],
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", 5, "ipad"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", 5, "ipad"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", 0, "mac"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0, "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64)", 0, "linux"],
    ["Mozilla/5.0 (X11; FreeBSD amd64)", 0, "other"],
  ])("%s with %i touch points is %s", (agent, touches, platform) => {
    expect(platformOf(agent, touches)).toBe(platform);
  });

  it.each([
    ["NotAllowedError", "mac", "Lanternix may not use the microphone. Allow it in System Settings › Privacy & Security › Microphone, then try again."],
    ["SecurityError", "windows", "Lanternix may not use the microphone. Allow it in Settings › Privacy & security › Microphone, then try again."],
    ["NotAllowedError", "ipad", "Lanternix may not use the microphone. Allow it in Settings › Lanternix › Microphone, then try again."],
    ["NotAllowedError", "android", "Lanternix may not use the microphone. Allow it in Settings › Apps › Lanternix › Permissions, then try again."],
    ["NotAllowedError", "linux", "Lanternix may not use the microphone. Allow it in your system's settings, then try again."],
    ["NotFoundError", "linux", "No microphone was found."],
    ["OverconstrainedError", "linux", "No microphone was found."],
    ["NotReadableError", "linux", "The microphone is in use by another app."],
    ["AbortError", "linux", "The microphone is in use by another app."],
    ["TypeError", "linux", "The microphone could not be started."],
  ] as const)("%s on %s says %j", (name, platform, text) => {
    expect(problemText(micProblem(Object.assign(new Error("x"), { name })), platform)).toBe(text);
  });

  it("speaks Chinese unless the page is in English", () => {
    setLanguage("zh");
    expect(problemText("micDenied", "mac")).toBe("Lanternix 没有麦克风权限。请在「系统设置 › 隐私与安全性 › 麦克风」里允许，然后再试。");
    expect(problemText("nothingHeard")).toBe("没有听到声音。靠近麦克风再试一次。");
  });
});

describe("the model dialog's numbers", () => {
  it.each([
    [1446999970, true, "about 1.4 GB"],
    [1446999970, false, "1.4 GB"],
    [12.6e9, true, "about 13 GB"],
    [362e6, false, "362 MB"],
    [1000, true, "about 1 MB"],
  ])("%d bytes (about: %s) read %j", (bytes, about, text) => {
    expect(sizeText(bytes, about)).toBe(text);
  });

  // One size before and after a failed try: an error status carries no size of its own.
  it.each([
    [{ state: "missing" }, "about 1.4 GB"],
    [{ state: "missing", packed: 2.6e9 }, "about 2.6 GB"],
    [{ state: "error", packed: 5e8, message: "broken" }, "about 2.6 GB"],
  ])("the download of %j weighs %j", (status, size) => {
    expect(downloadSize(modelStatusOf(status))).toBe(size);
  });

  it.each([
    [{ state: "downloading", done: 361749992, total: 1446999970 }, 24, "24% · 362 MB of 1.4 GB"],
    [{ state: "downloading", done: 5, total: 0 }, 0, "0% · 1 MB of 1 MB"],
    [{ state: "downloading", done: 2e9, total: 1e9 }, 100, "100% · 2.0 GB of 1.0 GB"],
    [{ state: "verifying" }, 100, "Checking the files…"],
    [{ state: "loading" }, 100, "Getting ready…"],
    [{ state: "error", message: "The disk is full." }, 0, "The disk is full."],
    [{ state: "paused" }, 0, ""],
  ])("%j is %i%% with the line %j", (status, percent, line) => {
    const read = modelStatusOf(status);
    expect([progressPercent(read), progressLine(read)]).toEqual([percent, line]);
  });

  it.each([
    ["en", null, "This computer needs the speech model, about 1.4 GB, once — shared by Solvance apps. What you say is written down on this computer, never on a server."],
    ["en", "Studio", "Studio needs the speech model, about 1.4 GB, once — shared by Solvance apps on that computer. What you say is written down there, never on a server."],
    ["zh", null, "这台电脑需要下载语音模型（约 1.4 GB），只需一次，Solvance 的应用共用。你说的话在这台电脑上识别，不经过服务器。"],
    ["zh", "Studio", "Studio 需要下载语音模型（约 1.4 GB），只需一次，那台电脑上的 Solvance 应用共用。你说的话在那台电脑上识别，不经过服务器。"],
  ] as const)("the download offer in %s from %s reads %j", (lang, computer, text) => {
    setLanguage(lang);
    expect(downloadText(sizeText(1446999970), computer)).toBe(text);
  });

  it("writes sizes in Chinese with 约 and / between them", () => {
    setLanguage("zh");
    expect(sizeText(1446999970)).toBe("约 1.4 GB");
    expect(progressLine(modelStatusOf({ state: "downloading", done: 5e8, total: 1e9 }))).toBe("50% · 500 MB / 1.0 GB");
  });

  it.each([
    [0, "0:00"],
    [9.9, "0:09"],
    [75, "1:15"],
    [180, "3:00"],
  ])("%d seconds of recording read %s", (seconds, text) => {
    expect(elapsedText(seconds)).toBe(text);
  });
});

describe("audio at 16 kHz", () => {
  it.each([
    ["48 kHz, constant", 48000, Array(12).fill(0.5), [16384, 16384, 16384, 16384]],
    ["48 kHz, averaged in threes", 48000, [0, 0.3, 0.6, 1, 1, 1], [9830, 32767]],
    ["32 kHz, averaged in pairs", 32000, [-1, -1, 0.2, 0.4], [-32767, 9830]],
    ["24 kHz, one and a half samples each", 24000, [1, 0, 0.5], [21845, 10922]],
    ["16 kHz, unchanged and clamped", 16000, [2, -2, 0], [32767, -32768, 0]],
  ])("%s", (_name, rate, input, output) => {
    expect(Array.from(new Resampler(rate).push(Float32Array.from(input)))).toEqual(output);
  });

  it("carries what is left of a block into the next one", () => {
    const input = Float32Array.from({ length: 4410 }, (_, i) => Math.sin(i / 7));
    const whole = Array.from(new Resampler(44100).push(input));
    const split = new Resampler(44100);
    const pieces = [input.subarray(0, 1000), input.subarray(1000, 1001), input.subarray(1001)].flatMap((b) => Array.from(split.push(b)));
    expect(whole.length).toBe(1600);
    expect(pieces).toEqual(whole);
  });

  it("cuts 200 ms pieces, sends the partial last one on flush and keeps the whole clip", () => {
    const pieces: number[] = [];
    const cutter = new PieceCutter((piece) => pieces.push(piece.length));
    cutter.push(new Int16Array(2000));
    cutter.push(new Int16Array(5000));
    expect(pieces).toEqual([PIECE_SAMPLES, PIECE_SAMPLES]);
    cutter.flush();
    expect(pieces).toEqual([3200, 3200, 600]);
    expect(cutter.clip().length).toBe(7000);
  });

  it("sends samples as little-endian bytes in Base64", () => {
    expect(pcmBase64(Int16Array.from([1, -2, 0x1234]))).toBe(btoa(String.fromCharCode(1, 0, 0xfe, 0xff, 0x34, 0x12)));
  });
});

describe("the live text's pace", () => {
  function revealing(reduced = false) {
    let pending: ((now: number) => void) | null = null;
    let clock = 0;
    const frames: Frames = { request: (run) => (pending = run), now: () => clock, reducedMotion: () => reduced };
    const shown: string[] = [];
    const reveal = new LiveReveal((text) => shown.push(text), frames);
    const frame = (ms: number) => {
      clock += ms;
      const run = pending;
      pending = null;
      run?.(clock);
    };
    return { reveal, shown, frame, waiting: () => pending !== null };
  }

  it("reveals new text over frames and stops when it caught up", () => {
    const { reveal, shown, frame, waiting } = revealing();
    reveal.set("hello world");
    expect(reveal.shown()).toBe("");
    frame(100);
    expect(reveal.shown()).toBe("hell");
    for (let i = 0; i < 10 && waiting(); i++) frame(100);
    expect(reveal.shown()).toBe("hello world");
    expect(waiting()).toBe(false);
    expect(shown.at(-1)).toBe("hello world");
  });

  it.each([
    ["a change inside what is shown shows at once", "hello world", "hello there world", "hello there world"],
    ["a change beyond what is shown waits", "hello world", "hello world again", "hello world"],
    ["a rewritten ending keeps the shown prefix", "hello world", "hello wide", "hello wide"],
  ])("%s", (_name, first, second, shownAfter) => {
    const { reveal, frame, waiting } = revealing();
    reveal.set(first);
    while (waiting()) frame(100);
    reveal.set(second);
    expect(reveal.shown()).toBe(shownAfter);
  });

  it("keeps at most 40 characters hidden, and none with reduced motion", () => {
    const long = "x".repeat(100);
    const paced = revealing();
    paced.reveal.set(long);
    expect(paced.reveal.shown().length).toBe(60);
    const still = revealing(true);
    still.reveal.set(long);
    expect(still.reveal.shown()).toBe(long);
  });

  it("shows everything when finished and nothing new once frozen", () => {
    const { reveal } = revealing();
    reveal.set("some words");
    reveal.finish();
    expect(reveal.shown()).toBe("some words");
    reveal.freeze();
    reveal.set("some words and more");
    expect(reveal.shown()).toBe("some words");
  });
});

describe("words for a touch screen", () => {
  it.each([
    [true, false, "The speech model is ready. Tap the mic to dictate."],
    [false, true, "The speech model is ready. Tap the mic to dictate."],
    [false, false, "The speech model is ready. Click the mic to dictate."],
  ])("a tablet %s with a coarse pointer %s reads %s", (tablet, coarse, text) => {
    setLanguage("en");
    expect(modelReadyText(touchMode(tablet, coarse))).toBe(text);
  });
});
