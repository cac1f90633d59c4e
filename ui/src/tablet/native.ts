// The tablet app's own commands (its key store, screen lock, site calls and notifications),
// reached through the app's global object. Outside a tablet app every command fails with
// "unsupported", so the page falls back to what a browser can do.

import { CallError } from "../client/errors";
import { tabletShell } from "../client/mode";
import type { Authenticator, LockStatus } from "./appLock";

const PLUGIN = "plugin:solvance-remote|";

/** True inside a tablet app that takes commands. */
export function hasTabletApp(): boolean {
  return typeof tabletShell()?.invoke === "function";
}

function asFailure(error: unknown): CallError {
  const record = (typeof error === "object" && error !== null ? error : {}) as { code?: unknown; message?: unknown };
  const message = typeof record.message === "string" ? record.message : typeof error === "string" ? error : "";
  const code = typeof record.code === "string" ? record.code : /unsupported/i.test(message) ? "unsupported" : "failed";
  return new CallError(code, message);
}

/** A command of the tablet app's remote plug-in. */
export async function nativeCall<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return shellCall<T>(`${PLUGIN}${command}`, args);
}

/** Follows an event of the tablet app's remote plug-in; nothing outside a tablet app. */
export function nativeListen(event: string, handler: (payload: unknown) => void): void {
  tabletShell()?.listen?.(`${PLUGIN}${event}`, handler);
}

/** A command of the tablet app itself (site calls, links, files). */
export async function shellCall<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const found = tabletShell();
  if (typeof found?.invoke !== "function") throw new CallError("unsupported", "not inside the tablet app");
  try {
    return (await found.invoke(command, args)) as T;
  } catch (error) {
    throw asFailure(error);
  }
}

/** The key store's status; a failure counts as no support. */
export async function keyStatus(): Promise<LockStatus & { keys?: unknown }> {
  try {
    return await nativeCall<LockStatus>("key_status");
  } catch {
    return { supported: false, platform: "unknown", keys: null } as LockStatus & { keys: null };
  }
}

/** The app lock's way to the tablet's screen lock. */
export const nativeAuthenticator: Authenticator = {
  status: keyStatus,
  authenticate: async (reason) => {
    await nativeCall("authenticate", { reason, title: "Lanternix", allowDeviceCredential: true });
  },
};
