// What the screen tests share: the request client answered by the in-page mock back end (every
// call recorded, any method made to refuse), a fresh root to draw into for each test, and small helpers to wait for the
// mock's answers and to type and click like a person.
//
// A test file hands the client to the mock with
//   vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());
// and calls `useMockPage()` once. Nothing here imports the client at load: the mock factory
// imports this module while the client is being replaced.

import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";
import { setLanguage } from "../i18n/lang";

export const calls: { method: string; params: Record<string, unknown> }[] = [];
export const listeners = new Map<string, Set<(payload: unknown) => void>>();
/** Methods that a test makes refuse, with the error the back end would answer; cleared per test. */
export const failures = new Map<string, { code: string; message: string }>();

const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((h) => h(payload));

/** The client module as the tests see it. */
export async function mockClient() {
  const errors = await import("../client/errors");
  const { mockCall } = await import("../mock/mock");
  return {
    CallError: errors.CallError,
    toCallError: errors.toCallError,
    rpcCall: (method: string, params: Record<string, unknown> = {}) => {
      calls.push({ method, params });
      const failure = failures.get(method);
      if (failure) return Promise.reject(new errors.CallError(failure.code, failure.message));
      return mockCall(method, params, emit).catch((e: unknown) => Promise.reject(errors.toCallError(e)));
    },
    onCoreEvent: (name: string, handler: (payload: unknown) => void) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(handler);
      return () => listeners.get(name)?.delete(handler);
    },
    deliverEvent: emit,
    pageMode: { isRemote: false, isMock: true },
    backendKind: () => "mock",
  };
}

let host: HTMLDivElement;
let root: Root;

/** Gives every test English, an empty call log and toasts, a loaded app state and its own root. */
export function useMockPage(): { host: () => HTMLDivElement } {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  beforeEach(async () => {
    const [{ toasts }, { loadAll }] = await Promise.all([import("../kit"), import("../state/appStore")]);
    setLanguage("en");
    localStorage.clear();
    calls.length = 0;
    failures.clear();
    toasts.set([]);
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await loadAll();
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    document.body.innerHTML = "";
  });
  return { host: () => host };
}

export async function draw(element: ReactElement): Promise<void> {
  await act(async () => root.render(element));
  await settle();
}

/** Lets pending answers and React's updates land. */
export async function settle(ms = 20): Promise<void> {
  await act(async () => {
    await new Promise((r) => setTimeout(r, ms));
  });
}

/** Waits until `check` holds: the mock answers after small delays of its own. */
export async function until(check: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 500; i++) {
    if (check()) return;
    await settle();
  }
  throw new Error(`never happened: ${what}`);
}

export const page = () => document.body.textContent ?? "";
export const byLabel = (label: string) => document.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
export const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;
/** The params of every call of `method`, in order. */
export const sent = (method: string) => calls.filter((c) => c.method === method).map((c) => c.params);

export function type(input: HTMLInputElement, text: string): void {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** Pastes `text` into an input the way a clipboard paste reaches it. */
export function paste(input: HTMLInputElement, text: string): void {
  const event = Object.assign(new Event("paste", { bubbles: true, cancelable: true }), { clipboardData: { getData: () => text } });
  act(() => {
    input.dispatchEvent(event);
  });
}
