// The tablet's app lock: the tablet's own screen lock (biometrics or passcode, asked through the
// tablet app) guards opening Lanternix, coming back after a while, and the sensitive steps. It
// only exists where the tablet app reports a secure screen lock. A system sheet or a signature
// prompt takes the person out of the page for a moment; `during` keeps such a return, and the
// return from any prompt, from locking the page again.

import { localized } from "../i18n/lang";

export const LOCK_KEY = "lanternix.lock";
export const LOCK_DELAYS = [0, 60000, 300000, 900000, 3600000] as const;
export const DEFAULT_DELAY = 300000;
export const QUIET_MS = 2000;

export interface LockSettings {
  on: boolean;
  after: number;
}

/** What the tablet app says about its key store and screen lock. */
export interface LockStatus {
  supported: boolean;
  secureLockScreen?: boolean;
  platform?: string;
  biometrics?: boolean;
  biometryType?: string | null;
}

export interface Authenticator {
  status(): Promise<LockStatus>;
  authenticate(reason: string): Promise<void>;
}

export interface LockState {
  settings: LockSettings;
  locked: boolean;
  covered: boolean;
  status: LockStatus | null;
  noLock: boolean;
  error: string | null;
  prompting: boolean;
}

interface Failure {
  code: string | null;
  message: string | null;
}

export function readLockSettings(text: string | null): LockSettings {
  let raw: { on?: unknown; after?: unknown } = {};
  try {
    const parsed: unknown = text === null ? null : JSON.parse(text);
    if (typeof parsed === "object" && parsed !== null) raw = parsed;
  } catch {
    // unreadable settings are the defaults
  }
  const after = (LOCK_DELAYS as readonly unknown[]).includes(raw.after) ? (raw.after as number) : DEFAULT_DELAY;
  return { on: raw.on !== false, after };
}

function readFailure(error: unknown): Failure {
  if (typeof error === "string") return { code: /cancel/i.test(error) ? "canceled" : null, message: error };
  const record = (typeof error === "object" && error !== null ? error : {}) as { code?: unknown; message?: unknown };
  return {
    code: typeof record.code === "string" ? record.code : null,
    message: typeof record.message === "string" && record.message ? record.message : null,
  };
}

const MISSING_LOCK = new Set(["no_device_credential", "no_screen_lock"]);

const isIos = (status: LockStatus | null) => status?.platform === "ios";

function biometryName(type: string | null | undefined): [string, string] | null {
  const t = (type ?? "").toLowerCase();
  if (t.includes("face")) return ["Face ID", "Face ID"];
  if (t.includes("touch")) return ["触控 ID", "Touch ID"];
  if (t.includes("optic")) return ["Optic ID", "Optic ID"];
  return null;
}

/** How the tablet asks: "Face ID or your passcode", "your screen lock" and so on. */
export function methodWord(status: LockStatus | null): string {
  const name = status?.biometrics ? biometryName(status.biometryType) : null;
  if (isIos(status)) {
    if (name) return localized(`${name[0]}或设备密码`, `${name[1]} or your passcode`);
    return localized("设备密码", "your passcode");
  }
  return status?.biometrics ? localized("指纹或面容", "your fingerprint or face") : localized("锁屏密码", "your screen lock");
}

/** The short word for the lockout text: "passcode" or "screen lock". */
export function shortMethodWord(status: LockStatus | null): string {
  return isIos(status) ? localized("设备密码", "passcode") : localized("锁屏密码", "screen lock");
}

type Outcome = { kind: "passed" } | { kind: "noLock" } | { kind: "failed"; text: string | null };

export interface LockPlace {
  storage: Pick<Storage, "getItem" | "setItem">;
  document: Pick<Document, "addEventListener" | "visibilityState">;
  now?: () => number;
}

export class AppLock {
  private state: LockState;
  private readonly listeners = new Set<() => void>();
  private authenticator: Authenticator | null = null;
  private hiddenAt: number | null = null;
  private quietUntil = 0;
  private running = 0;
  private following = false;
  private readonly now: () => number;

  constructor(private readonly place: LockPlace) {
    this.now = place.now ?? Date.now;
    this.state = { settings: readLockSettings(place.storage.getItem(LOCK_KEY)), locked: false, covered: false, status: null, noLock: false, error: null, prompting: false };
  }

  // ---- reading the state ----

  snapshot = (): LockState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The lock can be used here: a tablet app with a secure screen lock. */
  available(): boolean {
    const { status, noLock } = this.state;
    return this.authenticator !== null && status?.supported === true && status.secureLockScreen !== false && !noLock;
  }

  active(): boolean {
    return this.available() && this.state.settings.on;
  }

  // ---- start ----

  async init(authenticator: Authenticator): Promise<void> {
    this.authenticator = authenticator;
    let status: LockStatus;
    try {
      status = await authenticator.status();
    } catch {
      status = { supported: false };
    }
    this.set({ status });
    if (!status.supported) return;
    if (!this.following) {
      this.following = true;
      this.place.document.addEventListener("visibilitychange", () => this.visibilityChanged());
    }
    if (this.active()) {
      this.set({ locked: true });
      await this.unlock();
    }
  }

  // ---- what the screens call ----

  /** Asks to unlock; answers whether the page is unlocked. */
  async unlock(): Promise<boolean> {
    if (this.state.prompting) return false;
    this.set({ error: null });
    const outcome = await this.ask(localized("解锁 Lanternix", "Unlock Lanternix"));
    if (outcome.kind === "failed") {
      this.set({ error: outcome.text });
      return false;
    }
    this.set({ locked: false, covered: false, ...(outcome.kind === "noLock" ? { noLock: true } : {}) });
    return true;
  }

  /** True at once when the lock is not in force; otherwise the person must pass it for `reason`. */
  async confirm(reason: string): Promise<boolean> {
    if (!this.active()) return true;
    const outcome = await this.ask(reason);
    if (outcome.kind === "noLock") this.set({ noLock: true });
    return outcome.kind !== "failed";
  }

  /** Stores new settings once the person passed the lock for them. */
  async change(next: LockSettings): Promise<boolean> {
    const { settings } = this.state;
    if (next.on === settings.on && next.after === settings.after) return true;
    if (!this.available()) return false;
    const reason = next.on && !settings.on
      ? localized("打开应用锁", "Turn the app lock on")
      : next.on
        ? localized("修改自动锁定时间", "Change when Lanternix locks")
        : localized("关闭应用锁", "Turn the app lock off");
    const outcome = await this.ask(reason);
    if (outcome.kind === "noLock") this.set({ noLock: true });
    if (outcome.kind !== "passed") return false;
    this.place.storage.setItem(LOCK_KEY, JSON.stringify(next));
    this.set({ settings: { ...next } });
    return true;
  }

  /** Runs an operation that takes the person out of the page without locking on the way back. */
  async during<T>(operation: () => Promise<T>): Promise<T> {
    this.running += 1;
    try {
      return await operation();
    } finally {
      this.running -= 1;
      this.quietUntil = this.now() + QUIET_MS;
    }
  }

  // ---- inside ----

  private visibilityChanged(): void {
    if (this.state.prompting || this.running > 0 || this.now() < this.quietUntil) return;
    if (this.place.document.visibilityState === "hidden") {
      this.hiddenAt = this.now();
      if (this.active()) this.set({ covered: true });
      return;
    }
    const away = this.hiddenAt === null ? 0 : this.now() - this.hiddenAt;
    this.hiddenAt = null;
    if (this.active() && away >= this.state.settings.after && !this.state.locked) {
      this.set({ locked: true, covered: false });
      void this.unlock();
      return;
    }
    this.set({ covered: false });
  }

  private async ask(reason: string): Promise<Outcome> {
    const authenticator = this.authenticator;
    if (!authenticator) return { kind: "failed", text: "No lock here." };
    this.set({ prompting: true });
    try {
      await authenticator.authenticate(reason);
      return { kind: "passed" };
    } catch (error) {
      return this.outcomeOf(readFailure(error));
    } finally {
      this.quietUntil = this.now() + QUIET_MS;
      this.set({ prompting: false });
    }
  }

  private outcomeOf(failure: Failure): Outcome {
    if (failure.code && MISSING_LOCK.has(failure.code)) return { kind: "noLock" };
    if (failure.code === "canceled" || failure.code === "busy") return { kind: "failed", text: null };
    if (failure.code === "lockout") {
      const w = shortMethodWord(this.state.status);
      return { kind: "failed", text: localized("尝试次数太多：先用{w}解锁平板，再试一次。", "Too many attempts. Unlock the tablet with its {w}, then try again.", { w }) };
    }
    return { kind: "failed", text: failure.message ?? localized("没有成功，再试一次。", "It didn’t work. Try again.") };
  }

  private set(patch: Partial<LockState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}
