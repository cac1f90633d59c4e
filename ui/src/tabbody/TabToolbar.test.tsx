// @vitest-environment jsdom
// The database crumb's menu: it lists the session's databases, and one opened while the
// connection still opens shows that it is loading and takes the list once it arrives.
import { act, createElement } from "react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { ContextMenuHost } from "../kit";
import { sessions, type Session } from "../runs/sessions";
import type { ConnNode, EnvNode } from "../state/types";
import type { Tab } from "../tabs/tabStore";
import { draw, settle, useMockPage } from "../testing/mockPage";
import { TabToolbar } from "./TabToolbar";

useMockPage();

const conn: ConnNode = { id: "c1", name: "maria", kind: "mysql", host: "127.0.0.1", port: 3306 };
const env: EnvNode = { id: "e1", name: "local", access: "read", connections: [conn], tunnels: [] };
const tab: Tab = { id: "t1", envId: "e1", connId: "c1", db: null, object: null, title: "maria", titleAuto: true, mode: "query", view: "browse", editor: "" };
const connecting: Session = { state: "connecting", databases: [] };
const open: Session = { state: "open", databases: ["mysql", "shop"], info: null };

/** What the open menu shows: its hint lines and its database choices. */
const menu = () => ({
  hints: [...document.querySelectorAll(".sui-context .sui-menu-hint")].map((el) => el.textContent),
  choices: [...document.querySelectorAll('.sui-context [role="menuitemradio"]')].map((el) => el.textContent),
});

describe("the database crumb", () => {
  it.each<[string, Session, Session, ReturnType<typeof menu>, ReturnType<typeof menu>]>([
    ["opened while connecting, it fills in once the list arrives", connecting, open, { hints: ["Loading…"], choices: [] }, { hints: [], choices: ["mysql", "shop"] }],
    ["opened on an open session, it lists the databases at once", open, { ...open, databases: ["mysql", "shop", "staff"] }, { hints: [], choices: ["mysql", "shop"] }, { hints: [], choices: ["mysql", "shop", "staff"] }],
  ])("%s", async (_, before, after, first, then) => {
    sessions.set({ c1: before });
    await draw(createElement("div", null, createElement(TabToolbar, { tab, env, conn, session: before, canWrite: false }), createElement(ContextMenuHost)));
    act(() => document.querySelector<HTMLButtonElement>(".db-crumb")!.click());
    await settle();
    expect(menu()).toEqual(first);
    act(() => sessions.set({ c1: after }));
    await settle();
    expect(menu()).toEqual(then);
  });

  it("stops following the session once its menu is closed", async () => {
    sessions.set({ c1: connecting });
    await draw(createElement("div", null, createElement(TabToolbar, { tab, env, conn, session: connecting, canWrite: false }), createElement(ContextMenuHost)));
    act(() => document.querySelector<HTMLButtonElement>(".db-crumb")!.click());
    await settle();
    act(() => document.querySelector<HTMLElement>(".sui-menu")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await settle();
    act(() => sessions.set({ c1: open }));
    await settle();
    expect(document.querySelector(".sui-context")).toBeNull();
  });
});
