// Which sharing entries a connection's menu offers, and the share tags next to tree rows.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../client", () => ({ rpcCall: vi.fn(async () => ({})), onCoreEvent: () => () => undefined, pageMode: { isRemote: false } }));

import { setLanguage } from "../i18n/lang";
import { appStore, type AppStoreValue } from "../state/appStore";
import type { ConnNode, EnvNode, WorkspaceSummary } from "../state/types";
import { connMenuEntries } from "./ConnectionsTree";
import { shareTag, type SharedNode } from "./shareTag";

const team = { id: "ws-t", name: "Acme", kind: "team" } as WorkspaceSummary;
const personal = { id: "personal", name: "Personal", kind: "personal" } as WorkspaceSummary;

function menuLabels(ws: WorkspaceSummary, conn: Partial<ConnNode>, signedIn: boolean): { label: string; sub?: string }[] {
  appStore.set((old: AppStoreValue) => ({ ...old, app: { account: { signedIn } } as AppStoreValue["app"] }));
  const node = { id: "c1", name: "pg", kind: "postgres", host: "db", port: 5432, ...conn } as ConnNode;
  const env = { id: "e1", name: "prod", access: "write", connections: [node], tunnels: [] } as EnvNode;
  return connMenuEntries({ x: 0, y: 0 }, ws, [env], env, node, undefined)
    .flatMap((e) => (e.kind === undefined || e.kind === "item" ? [{ label: e.label, sub: e.sub }] : []));
}

beforeEach(() => setLanguage("en"));

describe("connection menu", () => {
  it.each([
    ["own team connection", team, { mine: true, share: { all: "read", people: 0 } }, true, ["Share…"], ["Copy to team…", "View connection…"]],
    ["teammate's connection", team, { mine: false, owner: { name: "Chen" } }, true, ["View connection…"], ["Share…", "Copy to team…", "Edit connection…"]],
    ["personal, signed in", personal, { mine: true }, true, ["Copy to team…", "Edit connection…"], ["Share…"]],
    ["personal, signed out", personal, { mine: true }, false, ["Edit connection…"], ["Share…", "Copy to team…"]],
  ] as const)("%s", (_what, ws, conn, signedIn, shown, hidden) => {
    const labels = menuLabels(ws, conn as Partial<ConnNode>, signedIn).map((e) => e.label);
    for (const label of shown) expect(labels).toContain(label);
    for (const label of hidden) expect(labels).not.toContain(label);
  });

  it("hints Share… with the connection's share tag", () => {
    const share = menuLabels(team, { mine: true, share: { all: null, people: 2 } } as Partial<ConnNode>, true).find((e) => e.label === "Share…");
    expect(share?.sub).toBe("2 people");
  });
});

describe("share tags", () => {
  const tag = (node: SharedNode, ws = team) => shareTag(ws, node, "prod");
  it.each<[string, SharedNode, string, string]>([
    ["not shared", { mine: true, share: null }, "Mine", "Only you can see and use it. Right-click → Share… to share it with people in the team"],
    ["shared with nobody", { mine: true, share: { all: null, people: 0 } }, "Mine", "Only you can see and use it. Right-click → Share… to share it with people in the team"],
    ["everyone read-write and picked people", { mine: true, share: { all: "write", people: 2 } }, "Everyone", "Shared with everyone in the team (people who join later too) · read-write, and 2 people picked"],
    ["everyone read-only", { mine: true, share: { all: "read", people: 0 } }, "Everyone", "Shared with everyone in the team (people who join later too) · read-only"],
    ["one person", { mine: true, share: { all: null, people: 1 } }, "1 person", "Shared with 1 person"],
    ["three people", { mine: true, share: { all: null, people: 3 } }, "3 people", "Shared with 3 people"],
    [
      "shared read-write, my role reads",
      { mine: false, owner: { name: "Chen" }, sharedWithMe: "write", access: "read" },
      "Chen · RO",
      "Shared by Chen (read-only): they shared it read-write, your role allows read-only in prod. Only they can change or unshare it",
    ],
    ["shared read-write by someone unnamed", { mine: false, owner: null, sharedWithMe: "write", access: "write" }, "a teammate · RW", "Shared by a teammate (read-write). Only they can change or unshare it"],
    ["level unknown counts as read", { mine: false, owner: { name: "Chen" } }, "Chen · RO", "Shared by Chen (read-only). Only they can change or unshare it"],
  ])("%s", (_what, node, text, title) => {
    expect(tag(node)).toEqual({ text, title });
  });

  it("is absent in a personal workspace", () => {
    expect(tag({ mine: true, share: null }, personal)).toBeNull();
  });

  it("speaks Chinese", () => {
    setLanguage("zh");
    expect(tag({ mine: true, share: { all: null, people: 3 } })).toEqual({ text: "3 人", title: "共享给 3 个人" });
    expect(tag({ mine: false, owner: { name: "陈杰" }, access: "write" })?.text).toBe("陈杰 · 读写");
  });
});
