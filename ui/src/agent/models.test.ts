import { beforeEach, describe, expect, it, vi } from "vitest";

let status: (n: number) => unknown = () => ({});
const calls: string[] = [];
vi.mock("../client", () => ({
  rpcCall: vi.fn(async (method: string) => {
    calls.push(method);
    if (method === "accounts.status") return status(calls.filter((m) => m === "accounts.status").length);
    return {};
  }),
  onCoreEvent: () => () => undefined,
  toCallError: (e: unknown) => e,
  pageMode: { isRemote: false },
}));

import { toasts } from "../kit/toasts";
import { appStore } from "../state/appStore";
import type { AppState } from "../state/types";
import { modelMenuEntries, signIn, signInWaits, SIGN_IN_LIMIT_MS } from "./ModelMenu";
import { choiceForAccount, domainWarning, modelButtonLabel, modelList, namingModel, readModelList, unavailableReason, type ModelChoice } from "./models";

const list = readModelList({
  models: [{ id: "opus", label: "Opus", kind: "claude", available: false, reason: "Claude Code isn't signed in" }, { id: "haiku", label: "Haiku", kind: "claude", available: true }],
  custom: [{ id: "m1", label: "Gateway", kind: "custom", available: true }],
  accounts: [{ id: "a1", label: "Acme", kind: "team", loggedIn: false }, { id: "a2", label: "Acme 2", kind: "added", loggedIn: false }],
  account: "a1",
  space: { kind: "team", name: "Acme" },
  claude: { installed: true },
  claudeLabel: "Acme",
});

function fakeClock() {
  let now = 0;
  return { sleep: async (ms: number) => void (now += ms), now: () => now };
}

beforeEach(() => {
  calls.length = 0;
  toasts.set([]);
  signInWaits.set(new Set());
});

describe("model choice", () => {
  it.each([
    [{ kind: "claude", name: "opus" }, "Acme › Opus"],
    [{ kind: "claude", name: "sonnet", account: "a2" }, "Acme 2 › Sonnet"],
    [{ kind: "custom", id: "m1" }, "Gateway"],
    [{ kind: "custom", id: "gone" }, "Custom model"],
  ])("the button for %j reads %s", (choice, label) => {
    expect(modelButtonLabel(list, choice as never)).toBe(label);
  });

  it("marks an unavailable model with its reason", () => {
    expect(unavailableReason(list, { kind: "claude", name: "opus" })).toBe("Claude Code isn't signed in");
    expect(unavailableReason(list, { kind: "claude", name: "haiku" })).toBeNull();
  });

  it("picks opus when an account is chosen after a custom endpoint", () => {
    expect(choiceForAccount({ kind: "custom", id: "m1" }, "a2")).toEqual({ kind: "claude", name: "opus", account: "a2" });
    expect(choiceForAccount({ kind: "claude", name: "haiku" }, "a2")).toEqual({ kind: "claude", name: "haiku", account: "a2" });
  });

  it("offers to connect a team's account when none is signed in", () => {
    modelList.set(list);
    appStore.set({ app: { prefs: { model: { kind: "claude", name: "haiku" } } } as unknown as AppState, tree: null, error: null });
    const labels = modelMenuEntries().map((e) => ("label" in e ? e.label : e.kind));
    expect(labels.slice(0, 3)).toEqual(["Claude accounts · Acme", "Connect Acme's Claude account", "Acme 2"]);
  });

  it("writes the domain warning with each domain once prefixed", () => {
    expect(domainWarning("Acme", ["acme.com", "@acme.io"], "me@gmail.com")).toBe("Acme expects an @acme.com, @acme.io Claude account — this one is me@gmail.com");
  });
});

describe("terminal sign-in", () => {
  it("never counts the same e-mail on a signed-in account and gives up after ten minutes", async () => {
    status = () => ({ id: "a1", label: "Acme", loggedIn: true, email: "me@acme.com" });
    const result = await signIn({ id: "a1", label: "Acme", loggedIn: true, email: "me@acme.com" }, fakeClock());
    expect(result).toBeNull();
    expect(calls.filter((m) => m === "accounts.status")).toHaveLength(SIGN_IN_LIMIT_MS / 2000);
    expect(signInWaits.get().has("a1")).toBe(false);
  });

  it("succeeds once the login appears and toasts who signed in", async () => {
    status = (n) => (n < 3 ? { loggedIn: false } : { id: "a1", label: "Acme", loggedIn: true, email: "me@acme.com", plan: "Team" });
    const result = await signIn({ id: "a1", label: "Acme", loggedIn: false, email: null }, fakeClock());
    expect(result).toMatchObject({ email: "me@acme.com" });
    expect(toasts.get()[0].text).toBe("Acme is signed in to Claude: me@acme.com (Team)");
  });

  it("stops when the wait is removed", async () => {
    status = () => ({ loggedIn: false });
    const clock = fakeClock();
    const sleep = clock.sleep;
    clock.sleep = async (ms) => {
      await sleep(ms);
      if (clock.now() >= 6000) signInWaits.set(new Set());
    };
    expect(await signIn({ id: "a1", label: "Acme", loggedIn: false, email: null }, clock)).toBeNull();
    expect(calls.filter((m) => m === "accounts.status").length).toBe(2);
  });
});

describe("the model that names tabs", () => {
  const claude = { kind: "claude", name: "opus" } as const;
  it.each<[string, { installed?: boolean; loggedIn?: boolean } | null, ModelChoice, string | undefined, "haiku" | "same"]>([
    ["Claude Code signed in", { installed: true, loggedIn: true }, claude, "haiku", "haiku"],
    ["Claude Code signed in, the current model chosen", { installed: true, loggedIn: true }, claude, "same", "same"],
    ["Claude Code installed but signed out", { installed: true, loggedIn: false }, claude, "haiku", "same"],
    ["no Claude Code", null, claude, "haiku", "same"],
    ["a custom endpoint chosen, Claude Code signed in", { installed: true, loggedIn: true }, { kind: "custom", id: "m1" }, "haiku", "same"],
  ])("%s", (_case, status, choice, fast, shown) => {
    expect(namingModel(status, choice, fast)).toBe(shown);
  });
});
