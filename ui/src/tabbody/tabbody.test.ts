import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import { connectionErrorTitle } from "./ConnectionErrorView";
import { chosenBrowserView, familyViews } from "./ObjectBrowser";
import { appliedFilters, filtersDiffer, hasNextPage, previousOffset, rangeText, valuePlaceholders, type FilterRow } from "./tableFilters";

setLanguage("en");

const row = (patch: Partial<FilterRow>): FilterRow => ({ id: 1, on: true, column: "status", op: "=", value: "", value2: "", ...patch });

describe("table filters", () => {
  it("sends only rows that are on, have a column and a value unless the operator takes none", () => {
    const rows = [row({ value: "  " }), row({ op: "null" }), row({ value: "paid", on: false }), row({ column: "", value: "x" }), row({ op: "between", value: "1", value2: "9" })];
    expect(appliedFilters(rows)).toEqual([
      { column: "status", op: "null", value: "", value2: "" },
      { column: "status", op: "between", value: "1", value2: "9" },
    ]);
  });

  it("tells edited rows from the applied ones: turning a row off differs until applied", () => {
    const rows = [row({ value: "paid" })];
    const applied = appliedFilters(rows);
    expect(filtersDiffer(rows, applied)).toBe(false);
    expect(filtersDiffer([row({ value: "paid", on: false })], applied)).toBe(true);
  });

  it("pages: Next stays on for a full page, Previous stops at 0, texts read the range", () => {
    expect(hasNextPage(100, 100)).toBe(true);
    expect(hasNextPage(99, 100)).toBe(false);
    expect(previousOffset(50, 100)).toBe(0);
    expect(rangeText(100, 100)).toBe("Rows 101–200");
    expect(rangeText(1000, 0)).toBe("0 rows");
    expect(rangeText(9999, 2)).toBe("Rows 10,000–10,001");
  });

  it("gives each operator its value fields", () => {
    expect(valuePlaceholders("between")).toEqual(["From", "To"]);
    expect(valuePlaceholders("not_null")).toEqual([]);
    expect(valuePlaceholders("in")).toEqual(["value1, value2, …"]);
  });
});

describe("object browser views", () => {
  it("leaves out routines the server lacks and falls back from a stored choice", () => {
    const views = familyViews("postgres", { routines: false });
    expect(views).toEqual(["data", "columns", "indexes", "definition", "triggers"]);
    expect(chosenBrowserView({ mode: "structure", view: "browse" }, "postgres", "routines", views)).toBe("data");
    expect(chosenBrowserView({ mode: "query", view: "cli" }, "elastic", null, familyViews("elastic", undefined))).toBe("dsl");
  });

  it("titles connection errors by code", () => {
    expect(connectionErrorTitle("tls_required", "prod", "db")).toBe("prod requires TLS");
    expect(connectionErrorTitle("weird", "prod", "db")).toBe("Can't connect to db");
  });
});

describe("structure rows", () => {
  it("counts a field in 99.95% of the sample as required, and one in 99.8% as present in 100%", async () => {
    const { mongoFieldRows } = await import("./structureRows");
    const t = mongoFieldRows([
      { path: "a", types: ["string"], presence: 0.9995 },
      { path: "b", types: ["int", "null"], presence: 0.998, note: "mixed" },
      { path: "v", vector: 1536, presence: 0.5 },
    ]);
    expect(t.rows).toEqual([
      ["a", "string", "Yes", null],
      ["b", "int | null", "No", "mixed · present in 100%"],
      ["v", "vector(1536)", "No", "present in 50%"],
    ]);
  });

  it("reads SQL columns and indexes, ES settings and aliases, and breaks long texts", async () => {
    const { breakable, esAliasRows, esMappingRows, esSettingsRows, mongoIndexKind, sqlColumnRows, sqlIndexRows } = await import("./structureRows");
    expect(sqlColumnRows([{ name: "id", type: "int", nullable: false, key: "PRI", extra: "auto_increment" }, { name: "note", type: "text", nullable: true, default: "x", extra: "VIRTUAL GENERATED", comment: "free text" }]).rows).toEqual([
      ["id", "int", null, "PRI", "auto_increment", null],
      ["note", "text", "NULL", null, "x", "free text · VIRTUAL GENERATED"],
    ]);
    expect(sqlIndexRows([{ name: "PRIMARY", unique: true, type: "BTREE", columns: ["id"] }, { name: "i", type: "btree", columns: ["a", "b"] }, { name: "g", type: "gin" }]).rows.map((r) => r[1])).toEqual(["Unique", "Regular", "gin"]);
    expect(esSettingsRows({ index: { number_of_shards: "1", blocks: { write: true } } }).rows).toEqual([["index.number_of_shards", "1"], ["index.blocks.write", "true"]]);
    expect(esAliasRows(["logs"], "logs-1").rows).toEqual([["logs", "logs-1", null]]);
    expect(esMappingRows([{ path: "v", type: "dense_vector", dims: 3 }, { path: "m", type: "text" }], false).rows).toEqual([["m", "text", null]]);
    expect(esMappingRows([{ path: "v", type: "dense_vector", dims: 3 }], true).rows[0]![1]).toBe("dense_vector · 3");
    expect(breakable("decimal(10,2) unsigned")).toBe("decimal(\u200b10,\u200b2) unsigned");
    expect(breakable("int(11)")).toBe("int(11)");
    expect(mongoIndexKind("text")).toBe("search");
    expect(mongoIndexKind("vector")).toBe("vector");
    expect(mongoIndexKind("2dsphere")).toBe("regular");
  });
});
