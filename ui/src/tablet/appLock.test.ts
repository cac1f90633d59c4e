// The app lock's timings and answers, on a fake tablet app and a fake clock.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n/lang";
import { AppLock, LOCK_KEY, methodWord, readLockSettings, type Authenticator, type LockStatus } from "./appLock";

const SECURE: LockStatus = { supported: true, secureLockScreen: true, platform: "android", biometrics: true };

function fakeTablet(stored: string | null = null, status: LockStatus = SECURE) {
  const items = new Map<string, string>(stored === null ? [] : [[LOCK_KEY, stored]]);
  const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) };
  let onVisibility: () => void = () => {};
  const doc = {
    visibilityState: "visible" as DocumentVisibilityState,
    addEventListener: (_: string, listener: () => void) => void (onVisibility = listener),
  };
  const answers: unknown[] = [];
  const reasons: string[] = [];
  const authenticator: Authenticator = {
    status: async () => status,
    authenticate: vi.fn(async (reason: string) => {
      reasons.push(reason);
      const answer = answers.shift();
      if (answer !== undefined) throw answer;
    }),
  };
  const lock = new AppLock({ storage, document: doc as unknown as Document });
  const show = (state: DocumentVisibilityState) => {
    doc.visibilityState = state;
    onVisibility();
  };
  return { lock, items, answers, reasons, authenticator, show };
}

async function unlockedTablet(stored: string | null = null) {
  const tablet = fakeTablet(stored);
  await tablet.lock.init(tablet.authenticator);
  vi.advanceTimersByTime(5000); // past the quiet time after the opening prompt
  return tablet;
}

beforeEach(() => {
  vi.useFakeTimers();
  setLanguage("en");
});
afterEach(() => vi.useRealTimers());

describe("the lock's settings", () => {
  it.each([
    [null, { on: true, after: 300000 }],
    ['{"on": true, "after": 120000}', { on: true, after: 300000 }],
    ['{"on": false, "after": 0}', { on: false, after: 0 }],
    ['{"after": 3600000}', { on: true, after: 3600000 }],
    ["{broken", { on: true, after: 300000 }],
    ['"text"', { on: true, after: 300000 }],
  ])("%s loads as %o", (stored, expected) => {
    expect(readLockSettings(stored)).toEqual(expected);
  });
});

describe("coming back to the page", () => {
  it.each([
    ["4 minutes with the default", null, 4 * 60000, false],
    ["5 minutes with the default", null, 5 * 60000, true],
    ["a moment with Immediately", '{"on":true,"after":0}', 1000, true],
    ["an hour with the lock off", '{"on":false,"after":0}', 3600000, false],
  ])("after %s locks: %s", async (_what, stored, away, locks) => {
    const tablet = await unlockedTablet(stored);
    tablet.show("hidden");
    expect(tablet.lock.snapshot().covered).toBe(tablet.lock.active());
    vi.advanceTimersByTime(away);
    tablet.answers.push({ code: "canceled" });
    tablet.show("visible");
    expect(tablet.lock.snapshot()).toMatchObject({ locked: locks, covered: false });
  });

  it("does not lock after a share sheet opened through during, nor within 2 s of a prompt", async () => {
    const tablet = await unlockedTablet('{"on":true,"after":0}');
    await tablet.lock.during(async () => {
      tablet.show("hidden");
      vi.advanceTimersByTime(3000);
      tablet.show("visible");
    });
    vi.advanceTimersByTime(1500);
    tablet.show("hidden");
    tablet.show("visible");
    expect(tablet.lock.snapshot().locked).toBe(false);
    vi.advanceTimersByTime(600);
    tablet.answers.push({ code: "canceled" });
    tablet.show("hidden");
    tablet.show("visible");
    expect(tablet.lock.snapshot().locked).toBe(true);
  });
});

describe("asking", () => {
  it("locks at start and unlocks once the person passes", async () => {
    const tablet = fakeTablet();
    tablet.answers.push({ code: "canceled" });
    await tablet.lock.init(tablet.authenticator);
    expect(tablet.lock.snapshot()).toMatchObject({ locked: true, error: null, prompting: false });
    expect(await tablet.lock.unlock()).toBe(true);
    expect(tablet.reasons).toEqual(["Unlock Lanternix", "Unlock Lanternix"]);
    expect(tablet.lock.snapshot().locked).toBe(false);
  });

  it.each([
    ["a cancel", { code: "canceled" }, null],
    ["a busy prompt", { code: "busy" }, null],
    ["a text that says cancel", "User cancelled", null],
    ["a lockout", { code: "lockout" }, "Too many attempts. Unlock the tablet with its screen lock, then try again."],
    ["a failure with a message", { code: "failed", message: "Sensor dirty" }, "Sensor dirty"],
    ["a failure without one", { code: "failed" }, "It didn’t work. Try again."],
  ])("keeps the page locked after %s and says %s", async (_what, failure, text) => {
    const tablet = fakeTablet();
    tablet.answers.push(failure);
    await tablet.lock.init(tablet.authenticator);
    expect(tablet.lock.snapshot()).toMatchObject({ locked: true, error: text });
  });

  it("unlocks a tablet without any screen lock at once and hides the switch behind the warning", async () => {
    const tablet = fakeTablet();
    tablet.answers.push({ code: "no_screen_lock" });
    await tablet.lock.init(tablet.authenticator);
    expect(tablet.lock.snapshot()).toMatchObject({ locked: false, noLock: true });
    expect(tablet.lock.available()).toBe(false);
    expect(await tablet.lock.confirm("Pair this tablet with a computer")).toBe(true);
  });

  it.each([
    ["passes", undefined, true],
    ["is cancelled", { code: "canceled" }, false],
  ])("confirms a pairing when the person %s", async (_what, answer, confirmed) => {
    const tablet = await unlockedTablet();
    if (answer) tablet.answers.push(answer);
    expect(await tablet.lock.confirm("Pair this tablet with a computer")).toBe(confirmed);
    expect(tablet.reasons.at(-1)).toBe("Pair this tablet with a computer");
  });

  it("confirms without asking where there is no secure screen lock", async () => {
    const tablet = fakeTablet(null, { supported: true, secureLockScreen: false });
    await tablet.lock.init(tablet.authenticator);
    expect(await tablet.lock.confirm("Share notes")).toBe(true);
    expect(tablet.reasons).toEqual([]);
  });
});

describe("changing the settings", () => {
  it.each([
    ["turning it off", { on: false, after: 300000 }, "Turn the app lock off"],
    ["changing the time", { on: true, after: 60000 }, "Change when Lanternix locks"],
  ])("asks before %s and stores it", async (_what, next, reason) => {
    const tablet = await unlockedTablet();
    expect(await tablet.lock.change(next)).toBe(true);
    expect(tablet.reasons.at(-1)).toBe(reason);
    expect(JSON.parse(tablet.items.get(LOCK_KEY)!)).toEqual(next);
  });

  it("keeps the lock on when turning it off is cancelled, and turning it on asks too", async () => {
    const tablet = await unlockedTablet();
    tablet.answers.push({ code: "canceled" });
    expect(await tablet.lock.change({ on: false, after: 300000 })).toBe(false);
    expect(tablet.lock.snapshot().settings.on).toBe(true);
    expect(tablet.items.has(LOCK_KEY)).toBe(false);
    const off = await unlockedTablet('{"on":false,"after":300000}');
    expect(await off.lock.change({ on: true, after: 300000 })).toBe(true);
    expect(off.reasons.at(-1)).toBe("Turn the app lock on");
  });
});

describe("the words for the lock", () => {
  it.each([
    [{ platform: "ios", biometrics: true, biometryType: "faceId" }, "Face ID or your passcode", "Face ID或设备密码"],
    [{ platform: "ios", biometrics: true, biometryType: "touchId" }, "Touch ID or your passcode", "触控 ID或设备密码"],
    [{ platform: "ios", biometrics: false }, "your passcode", "设备密码"],
    [{ platform: "android", biometrics: true }, "your fingerprint or face", "指纹或面容"],
    [{ platform: "android", biometrics: false }, "your screen lock", "锁屏密码"],
  ])("%o asks with %s", (status, en, zh) => {
    expect(methodWord({ supported: true, ...status })).toBe(en);
    setLanguage("zh");
    expect(methodWord({ supported: true, ...status })).toBe(zh);
  });
});
