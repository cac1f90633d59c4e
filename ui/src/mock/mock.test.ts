// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n/lang";
import { applyPrefsPatch } from "./general";
import { mockCall } from "./mock";
import { world } from "./world";

/** The rejection of a promise that must fail. */
async function rejection(promise: Promise<unknown>): Promise<{ code: string; message: string; data?: any }> {
  try {
    await promise;
  } catch (error) {
    return error as { code: string; message: string; data?: any };
  }
  throw new Error("expected a rejection");
}

const emit = vi.fn();
const call = (method: string, params: Record<string, unknown> = {}) => mockCall(method, params, emit);

beforeEach(() => {
  setLanguage("en");
  localStorage.clear();
  emit.mockClear();
});

describe("mock back end", () => {
  it("answers the state and the team tree", async () => {
    const state = (await call("app.state")) as { version: string; prefs: { accent: string }; workspace: { id: string } };
    expect(state).toMatchObject({ version: "0.3.3", platform: "mac", workspace: { id: "ws-acme" }, prefs: { accent: "azure" } });
    const tree = (await call("tree.get")) as { envs: { name: string; protected: boolean }[] };
    expect(tree.envs.map((e) => e.name)).toEqual(["test", "staging", "prod", "billing"]);
  });

  it("fails unknown methods like the real back end's records", async () => {
    await expect(call("nope.never")).rejects.toEqual({ code: "not_found", message: "mock: nope.never not implemented" });
  });

  it("corrects settings patches as the core does", () => {
    const base = world.prefs;
    expect(applyPrefsPatch(base, { theme: "blue", lang: "fr" })).toMatchObject({ theme: "system", lang: "system" });
    expect(applyPrefsPatch(base, { autoLimit: { rows: 0 } })).toMatchObject({ autoLimit: { on: true, rows: 1 } });
    expect(applyPrefsPatch(base, { mcpPort: 80 })).toMatchObject({ mcpPort: 7466 });
  });

  it("seeds four tabs for the team and keeps saved ones", async () => {
    const first = (await call("tabs.load")) as { tabs: { connId: string }[] };
    expect(first.tabs).toHaveLength(4);
    await call("tabs.save", { tabs: [], activeId: null });
    expect(await call("tabs.load")).toEqual({ tabs: [], activeId: null });
  });

  it("asks for confirmation of a write in a protected environment and takes a token once", async () => {
    const stmt = "DELETE FROM orders WHERE id = 1001";
    const asked = await rejection(call("run", { tabId: "t1", connId: "mysql-main-prod", db: "shop", stmt }));
    expect(asked).toMatchObject({ code: "needs_confirm", data: { protected: true, envName: "prod", estimate: 1 } });
    const token = asked.data.token as string;
    await expect(call("run", { tabId: "t1", connId: "mysql-main-prod", db: "shop", stmt, confirm: { token, envName: "test" } })).rejects.toMatchObject({ code: "forbidden" });
    const again = await rejection(call("run", { tabId: "t1", connId: "mysql-main-prod", db: "shop", stmt }));
    const done = (await call("run", { tabId: "t1", connId: "mysql-main-prod", db: "shop", stmt, confirm: { token: again.data.token, envName: "prod" } })) as { results: { affected: number }[] };
    expect(done.results[0]!.affected).toBe(1);
    await expect(call("run", { tabId: "t1", connId: "mysql-main-prod", db: "shop", stmt, confirm: { token: again.data.token, envName: "prod" } })).rejects.toMatchObject({ code: "forbidden" });
  });

  it("runs reads with the automatic limit and cancels a waiting run", async () => {
    const read = (await call("run", { tabId: "t2", connId: "mysql-main-test", db: "shop", stmt: "SELECT id, status FROM orders WHERE status = 'paid'" })) as { results: { rows: unknown[][]; columns: { name: string }[] }[] };
    expect(read.results[0]!.columns.map((c) => c.name)).toEqual(["id", "status"]);
    expect(read.results[0]!.rows.every((r) => r[1] === "paid")).toBe(true);
    const running = call("run", { tabId: "t3", connId: "mysql-main-test", db: "shop", stmt: "SELECT * FROM orders" });
    await call("cancel", { tabId: "t3" });
    await expect(running).rejects.toMatchObject({ code: "cancelled" });
    await expect(call("run", { tabId: "t4", connId: "mysql-main-test", db: "shop", stmt: "SELECT nope FROM orders" })).rejects.toMatchObject({ code: "query", message: "Unknown column nope" });
  });

  it("switches workspace and tells the page", async () => {
    const tree = (await call("ws.switch", { id: "personal" })) as { workspace: { id: string } };
    expect(tree.workspace.id).toBe("personal");
    expect(emit.mock.calls.map((c) => c[0])).toEqual(["workspace", "tree"]);
    await call("ws.switch", { id: "ws-acme" });
  });
});

describe("mock browsing and editing", () => {
  it("pages a table with filters, a sort and a count", async () => {
    const page = (await call("table.rows", {
      connId: "mysql-main-test",
      db: "shop",
      table: "orders",
      filters: [
        { column: "status", op: "in", value: "refunded, shipped,", value2: "" },
        { column: " ", op: "=", value: "ignored", value2: "" },
      ],
      sort: { column: "total", desc: true },
      limit: 5,
      offset: 0,
      count: true,
    })) as { statement: string; result: { rows: unknown[][] }; total: number };
    expect(page.statement).toBe("SELECT *\nFROM `orders`\nWHERE `status` IN ('refunded', 'shipped')\nORDER BY `total` DESC\nLIMIT 5");
    expect(page.total).toBe(20);
    expect(page.result.rows).toHaveLength(5);
    const totals = page.result.rows.map((r) => r[2] as number);
    expect([...totals].sort((a, b) => b - a)).toEqual(totals);
    await expect(call("table.rows", { connId: "mysql-main-test", db: "shop", table: "orders", filters: [{ column: "nope", op: "=", value: "1" }] })).rejects.toMatchObject({ code: "query" });
  });

  it("asks before moving a tunnel with its connection and then moves both", async () => {
    const report = (await call("obj.move", { id: "tun-bastion", envId: "env-prod", dryRun: true })) as { moves: { name: string }[]; fromProtected: boolean };
    expect(report.moves.map((m) => m.name)).toEqual(["bastion", "pg-billing"]);
    await call("obj.move", { id: "tun-bastion", envId: "env-prod" });
    const tree = (await call("tree.get")) as { envs: { id: string; tunnels: { id: string }[] }[] };
    expect(tree.envs.find((e) => e.id === "env-prod")!.tunnels.map((t) => t.id)).toEqual(["tun-bastion"]);
    await call("obj.move", { id: "tun-bastion", envId: "env-billing" });
  });

  it("tests a tunnel until its host key is trusted", async () => {
    const tunnel = { name: "b", host: "bastion.example.com", port: 22, user: "deploy", auth: "key" };
    const first = (await call("tunnel.test", { tunnel, secrets: {} })) as { ok: boolean; error: { code: string; data: { fingerprint: string } } };
    expect(first).toMatchObject({ ok: false, error: { code: "hostkey_unknown" } });
    const second = (await call("tunnel.test", { tunnel: { ...tunnel, hostKey: first.error.data.fingerprint }, secrets: {} })) as { ok: boolean };
    expect(second.ok).toBe(true);
  });
});
