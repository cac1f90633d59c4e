import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import type { EnvNode } from "../state/types";
import { connTooltip, dropSide, envIsOpen, envTooltip, moveQuestion, readOpenMap, reorderedIds, searchTree } from "./treeRules";

setLanguage("en");

const env = (id: string, names: string[], extra: Partial<EnvNode> = {}): EnvNode => ({
  id,
  name: id,
  access: "write",
  connections: names.map((n) => ({ id: `${id}-${n}`, name: n, kind: "mysql", host: "db.example.com", port: 3306 })),
  tunnels: [],
  ...extra,
});

describe("open environments", () => {
  const four = [env("test", ["a"]), env("staging", ["b"]), env("prod", ["c"]), env("empty", [])];
  it("with four environments opens only those with tabs or nothing in them", () => {
    const open = four.map((e) => envIsOpen(e, 4, {}, new Set(["staging"]), false));
    expect(open).toEqual([false, true, false, true]);
  });
  it("with three opens all; remembered choices and searching win", () => {
    expect(four.slice(0, 3).map((e) => envIsOpen(e, 3, {}, new Set(), false))).toEqual([true, true, true]);
    expect(envIsOpen(four[0]!, 3, { test: false }, new Set(), false)).toBe(false);
    expect(envIsOpen(four[0]!, 3, { test: false }, new Set(), true)).toBe(true);
  });
  it("reads a damaged remembered map as empty", () => {
    expect(readOpenMap("{nope")).toEqual({});
    expect(readOpenMap("[1]")).toEqual({});
    expect(readOpenMap('{"a":true}')).toEqual({ a: true });
  });
});

describe("search", () => {
  const envs = [env("orders", ["mysql-main", "pg-main"]), env("prod", ["mysql-orders", "redis"])];
  it("lists every connection of an environment whose name matches", () => {
    const shown = searchTree(envs, "ORDERS");
    expect(shown.map((s) => [s.env.id, s.connections.map((c) => c.name)])).toEqual([
      ["orders", ["mysql-main", "pg-main"]],
      ["prod", ["mysql-orders"]],
    ]);
  });
  it("lists only matching connections elsewhere and nothing for no hit", () => {
    expect(searchTree(envs, "redis").map((s) => s.connections.map((c) => c.name))).toEqual([["redis"]]);
    expect(searchTree(envs, "zzz")).toEqual([]);
  });
});

describe("moves and reorder", () => {
  it("asks once for a tunnel and its connections, not for a lone unprotected move", () => {
    const q = moveQuestion({ moves: [{ name: "bastion" }, { name: "pg-a" }, { name: "pg-b" }], from: "test", fromProtected: false, toProtected: false }, "staging");
    expect(q).toEqual({ title: "Move bastion, pg-a, pg-b to staging together?", body: "An SSH tunnel and the connections through it stay in one environment.", danger: false });
    expect(moveQuestion({ moves: [{ name: "pg-a" }], from: "test", fromProtected: false, toProtected: false }, "staging")).toBeNull();
  });
  it("asks with the danger style when protection is left", () => {
    const q = moveQuestion({ moves: [{ name: "pg-a" }], from: "prod", fromProtected: true, toProtected: false }, "test");
    expect(q).toEqual({ title: "Move pg-a to test?", body: "prod is protected. In test, writes no longer need its name typed to confirm.", danger: true });
  });
  it("drops an environment on the lower half right after the target", () => {
    expect(dropSide(70, 50, 30)).toBe("after");
    expect(dropSide(60, 50, 30)).toBe("before");
    expect(reorderedIds(["a", "b", "c", "d"], "a", "c", "after")).toEqual(["b", "c", "a", "d"]);
    expect(reorderedIds(["a", "b", "c", "d"], "d", "a", "before")).toEqual(["d", "a", "b", "c"]);
  });
});

describe("tooltips", () => {
  it("describes environments and connections", () => {
    expect(envTooltip(env("prod", [], { protected: true, access: "read", aiPolicy: "schema" }))).toBe("prod · protected · read-only · AI: Schema only");
    const e = env("test", ["a"], { tunnels: [{ id: "t1", name: "bastion" }] });
    const plain = { ...e.connections[0]!, tls: { mode: "disable" } };
    expect(connTooltip(plain, e, { state: "error", error: { code: "connect", message: "refused" } })).toBe("MySQL · db.example.com:3306 · plaintext\nConnection failed: refused");
    expect(connTooltip({ ...plain, tunnelId: "t1" }, e, { state: "open" })).toBe("MySQL · db.example.com:3306 · via bastion · connected");
  });
});
