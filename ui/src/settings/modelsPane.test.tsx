// @vitest-environment jsdom
// The models settings against the in-page mock: removing an endpoint or a key asks first.
import { act, createElement } from "react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { AppDialogsHost } from "../kit";
import { world } from "../mock/world";
import { navigation } from "../state/navigation";
import { button, draw, page, sent, until, useMockPage } from "../testing/mockPage";
import { ModelsPane } from "./ModelsPanes";

useMockPage();

const dialogButton = (text: string) => [...document.querySelectorAll<HTMLButtonElement>(".sui-dialog-actions button, [role=dialog] button")].filter((b) => b.textContent === text).at(-1)!;

describe("removing a model endpoint", () => {
  it("asks before it deletes, and keeps the endpoint when the answer is no", async () => {
    await draw(createElement("div", null, createElement(ModelsPane), createElement(AppDialogsHost)));
    await until(() => page().includes("Company gateway"), "the endpoints");
    const row = [...document.querySelectorAll<HTMLElement>(".row")].find((r) => r.textContent?.includes("Company gateway"))!;
    act(() => [...row.querySelectorAll("button")].find((b) => b.textContent === "Edit…")!.click());
    act(() => button("Delete").click());
    await until(() => page().includes("Delete endpoint?"), "the question");
    expect(sent("models.delete")).toEqual([]);
    act(() => dialogButton("Cancel").click());
    await until(() => !page().includes("Delete endpoint?"), "the question answered");
    expect(sent("models.delete")).toEqual([]);
    act(() => button("Delete").click());
    await until(() => page().includes("Delete endpoint?"), "the question again");
    act(() => dialogButton("Delete").click());
    await until(() => sent("models.delete").length === 1, "the delete");
    expect(sent("models.delete")[0]).toEqual({ id: "m_gateway" });
  });
});

describe("the runner choice without Claude Code", () => {
  it("says in the dialog why Claude Code cannot be chosen and leads to where its path is set", async () => {
    world.scenario.noCli = true;
    try {
      await draw(createElement(ModelsPane));
      await until(() => page().includes("Add endpoint…"), "the endpoints");
      act(() => [...document.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Add endpoint…"))!.click());
      expect(page()).toContain("Claude Code wasn't found on this computer, so it can't run this endpoint.");
      act(() => button("Set the Claude Code path").click());
      expect(navigation.get().pane).toBe("claude-code");
    } finally {
      world.scenario.noCli = false;
    }
  });
});
