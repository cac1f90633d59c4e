// @vitest-environment jsdom
// The AI Editor's composer when the chosen model cannot answer: Enter and Send send nothing but say
// over the box that nothing was sent, why, and lead to Settings; the bar under the box says why
// instead of promising that Enter sends.
import { act, createElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { world } from "../mock/world";
import { setPrefs } from "../state/appStore";
import { navigation } from "../state/navigation";
import { tabStore } from "../tabs/tabStore";
import { button, draw, sent, settle, until, useMockPage } from "../testing/mockPage";
import { AgentPanel } from "./AgentPanel";
import { loadModelList, modelList } from "./models";

useMockPage();

afterEach(() => {
  world.scenario.noCli = false;
  world.scenario.noLogin = false;
});

const box = () => document.querySelector<HTMLTextAreaElement>(".agent .composer textarea")!;
const bar = () => document.querySelector(".agent .composer-bar")!.textContent ?? "";
const refusal = () => document.querySelector(".agent .composer [role=alert]")?.textContent?.trim() ?? null;

function typeQuestion(text: string): void {
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  act(() => {
    setter.call(box(), text);
    box().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function pressEnter(): void {
  act(() => {
    box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  });
}

/** The panel on a tab of the mock's analytics database, with the model list as the scenario gives it. */
async function openPanel(model: { kind: "claude"; name: string } | { kind: "custom"; id: string }): Promise<void> {
  await setPrefs({ model });
  modelList.set(null);
  await loadModelList();
  tabStore.set((s) => ({
    ...s,
    tabs: [{ id: "t-ai", envId: "env-test", connId: "pg-analytics-test", db: "analytics", object: null, title: "pg", titleAuto: true, mode: "query", view: "browse", editor: "" }],
    activeId: "t-ai",
  }));
  await draw(createElement(AgentPanel, { drawer: false }));
  await until(() => !!document.querySelector(".agent .composer textarea"), "the composer");
}

describe("the AI Editor without a usable model", () => {
  it.each<[string, () => void, Parameters<typeof openPanel>[0], string]>([
    ["Claude Code is not installed", () => (world.scenario.noCli = true), { kind: "claude", name: "sonnet" }, "Claude Code wasn't found: install it first"],
    ["Claude Code is not signed in", () => (world.scenario.noLogin = true), { kind: "claude", name: "sonnet" }, "Claude Code isn't signed in"],
    ["the endpoint has no key", () => undefined, { kind: "custom", id: "m_nokey" }, "No API key yet"],
  ])("%s: Enter and Send send nothing and say why over the box; the bar gives the reason, not the send key", async (_, scenario, model, reason) => {
    scenario();
    await openPanel(model);
    await until(() => bar().includes(reason), "the reason under the box");
    expect(bar()).not.toMatch(/↵ send/);
    typeQuestion("Which tables are the largest?");
    expect(refusal()).toBeNull();
    for (const attempt of [pressEnter, () => act(() => document.querySelector<HTMLButtonElement>(".composer-send")!.click())]) {
      attempt();
      await settle(50);
      expect(refusal()).toBe(`Not sent. ${reason} · Open Settings`);
    }
    expect(sent("agent.send")).toEqual([]);
    expect(box().value).toBe("Which tables are the largest?");
    act(() => button("Open Settings").click());
    expect(navigation.get().pane).toBe("claude-code");
  });

  it("with a usable model the bar names the keys and Enter sends the question", async () => {
    await openPanel({ kind: "claude", name: "sonnet" });
    await until(() => bar().includes("↵ send"), "the key hint");
    expect(document.querySelector(".model-warn")).toBeNull();
    typeQuestion("Which tables are the largest?");
    pressEnter();
    await until(() => sent("agent.send").length === 1, "the question sent");
    expect(sent("agent.send")[0]).toMatchObject({ tabId: "t-ai", text: "Which tables are the largest?" });
  });
});
