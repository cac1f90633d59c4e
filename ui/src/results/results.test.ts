import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import { cellText, displayText, documentPreview, DOCUMENT_STYLE, ONE_LINE_SHELL, printValue } from "./cellText";
import { columnWidths, isNumericColumn, nextLocalSort, rowTsv, sortedIndices, tableTsv } from "./gridLogic";
import { copyTsvText, exportBaseName, exportStatement, jsonRows, resultViews } from "./resultViews";
import { MAX_SCROLL_SIZE, virtualWindow } from "./virtualizer";

setLanguage("en");

describe("cell text", () => {
  it.each([
    [null, "NULL"],
    ["text", "text"],
    [12.5, "12.5"],
    [true, "true"],
    [{ $oid: "64b7f0c2a1" }, "64b7f0c2a1"],
    [{ $numberLong: "9007199254740993" }, "9007199254740993"],
    [{ $date: "2025-11-20T08:30:15.123Z" }, "2025-11-20 08:30:15"],
    [{ $date: { $numberLong: "0" } }, "1970-01-01 00:00:00"],
    [{ $hex: "deadbeef" }, "0xdeadbeef"],
    [{ $binary: { base64: "AAE=", subType: "04" } }, 'BinData(4, "AAE=")'],
    [{ $timestamp: { t: 17, i: 2 } }, "Timestamp(17, 2)"],
    [{ $regularExpression: { pattern: "^a", options: "i" } }, "/^a/i"],
    [{ $numberInt: 7 }, "NumberInt(7)"],
    [[1, { a: 2 }], '[1,{"a":2}]'],
  ])("%j shows as %s", (value, text) => {
    expect(cellText(value)).toBe(text);
  });

  it("groups digits in numeric columns except id-like ones", () => {
    expect(displayText(1234567, true, "user_id")).toBe("1234567");
    expect(displayText(1234567, true, "amount")).toBe("1,234,567");
    expect(displayText(1234567.5, true, "total")).toBe("1,234,567.5");
    expect(displayText(123, true, "total")).toBe("123");
    expect(displayText(1234567, false, "amount")).toBe("1234567");
  });

  it("prints documents in the shell style with bare keys and one line when short", () => {
    const doc = { _id: { $oid: "abc" }, "first name": "Ann", tags: ["a", "b"] };
    expect(printValue(doc, DOCUMENT_STYLE)).toBe('{ _id: ObjectId("abc"), "first name": "Ann", tags: [ "a", "b" ] }');
    const long = { a: "x".repeat(40), b: "y".repeat(40) };
    expect(printValue(long, DOCUMENT_STYLE)).toBe(`{ a: "${"x".repeat(40)}",\n  b: "${"y".repeat(40)}" }`);
    expect(printValue({ d: { $date: 0 } }, ONE_LINE_SHELL)).toBe('{ "d": ISODate("1970-01-01T00:00:00Z") }');
  });

  it("previews documents in one line, cutting long values", () => {
    const doc = { _id: { $oid: "64b7f0c2a1b2c3d4" }, note: "n".repeat(70), list: [1, 2, 3], sub: { a: 1 }, a: 1, b: 2, c: 3 };
    expect(documentPreview(doc)).toBe(`{ _id: 64b7f0c2…, note: "${"n".repeat(60)}…", list: [3], sub: {…}, a: 1, b: 2, … }`);
  });
});

describe("grid logic", () => {
  it("detects numeric columns by type name, else by the first 60 values", () => {
    expect(isNumericColumn({ name: "n", typeName: "BIGINT" }, [], 0)).toBe(true);
    expect(isNumericColumn({ name: "n", typeName: "varchar" }, [[1]], 0)).toBe(false);
    const nullsThenNumbers = [...Array.from({ length: 60 }, () => [null]), [5]];
    expect(isNumericColumn({ name: "n" }, nullsThenNumbers, 0)).toBe(false);
    expect(isNumericColumn({ name: "n" }, [[null], [3]], 0)).toBe(true);
  });

  it("sorts stably with nulls last in both directions", () => {
    const rows = [[3], [null], [1], [3], [2]];
    expect(sortedIndices(rows, { col: 0, desc: false }, true)).toEqual([2, 4, 0, 3, 1]);
    expect(sortedIndices(rows, { col: 0, desc: true }, true)).toEqual([0, 3, 4, 2, 1]);
    expect(nextLocalSort(null, 1)).toEqual({ col: 1, desc: false });
    expect(nextLocalSort({ col: 1, desc: false }, 1)).toEqual({ col: 1, desc: true });
    expect(nextLocalSort({ col: 1, desc: true }, 1)).toBeNull();
  });

  it("sizes columns from content and stretches a narrow grid to the pane", () => {
    expect(columnWidths([{ name: "id" }], [[1]], 40)).toEqual([56]);
    expect(columnWidths([{ name: "id" }], [[1]], 900)).toEqual([900]);
    expect(columnWidths([{ name: "x" }], [["y".repeat(200)]], 100)).toEqual([460]);
  });

  it("escapes tabs and line breaks inside TSV cells", () => {
    expect(rowTsv(["a\tb", "line1\nline2", "c:\\dir", null])).toBe("a\\tb\tline1\\nline2\tc:\\\\dir\tNULL");
    expect(tableTsv([{ name: "a" }, { name: "b" }], [[1, "x"]])).toBe("a\tb\n1\tx");
    const copied = copyTsvText({ columns: [{ name: "id" }, { name: "note" }], rows: [[1, "two\tcols"], [2, "two\r\nlines"]] });
    expect(copied.split("\n")).toEqual(["id\tnote", "1\ttwo\\tcols", "2\ttwo\\r\\nlines"]);
  });
});

describe("virtual window", () => {
  it("yields the visible rows plus overscan with their offsets", () => {
    const w = virtualWindow(50_000, 30, 30_000, 600, 14);
    expect(w.totalSize).toBe(1_500_000);
    expect(w.items[0]).toEqual({ index: 986, start: 29_580 });
    expect(w.items.at(-1)!.index).toBe(1033);
    expect(w.items).toHaveLength(48);
  });
  it("stays inside the list at both ends and for empty lists", () => {
    expect(virtualWindow(5, 30, 0, 600, 14).items.map((i) => i.index)).toEqual([0, 1, 2, 3, 4]);
    expect(virtualWindow(100, 30, 10_000, 600, 2).items.at(-1)!.index).toBe(99);
    expect(virtualWindow(0, 30, 0, 600, 14)).toEqual({ totalSize: 0, items: [] });
  });
  // A million rows of 30 px (30,000,000 px) on a body of 8,000,000 px and a 600 px viewport:
  // the row at the top of the view, where it sits in the body, and the last row drawn.
  it.each([
    { scrollTop: 0, top: 0, start: 0, last: 33 },
    { scrollTop: 3_999_700, top: 499_990, start: 3_999_700, last: 500_023 },
    { scrollTop: 7_999_400, top: 999_980, start: 7_999_400, last: 999_999 },
    { scrollTop: 9_000_000, top: 999_980, start: 7_999_400, last: 999_999 },
  ])("maps a list taller than the browser scrolls onto the tallest body: scrollTop $scrollTop", ({ scrollTop, top, start, last }) => {
    const w = virtualWindow(1_000_000, 30, scrollTop, 600, 14);
    expect(w.totalSize).toBe(MAX_SCROLL_SIZE);
    expect(w.items.find((i) => i.index === top)!.start).toBe(start);
    expect(w.items.at(-1)!.index).toBe(last);
    expect(w.items.at(-1)!.start).toBeLessThanOrEqual(MAX_SCROLL_SIZE - 30);
  });
  it("keeps the whole height of a list that fits the tallest body", () => {
    const w = virtualWindow(266_666, 30, 7_000_000, 600, 14);
    expect(w.totalSize).toBe(7_999_980);
    expect(w.items.find((i) => i.index === 233_333)!.start).toBe(6_999_990);
  });
});

describe("result views", () => {
  const cols = [{ name: "_source" }];
  it("opens an aggregation answer without hits on Response, with hits on Table", () => {
    const aggs = { aggregations: { by: {} }, hits: { hits: [] } };
    expect(resultViews({ columns: cols, rows: [], docs: [aggs] })).toEqual(["response", "grid", "json"]);
    expect(resultViews({ columns: cols, rows: [[1]], docs: [aggs] })).toEqual(["grid", "json", "response"]);
  });
  it("offers only Raw for a plain-text Redis reply and a list for documents", () => {
    expect(resultViews({ text: "PONG" })).toEqual(["raw"]);
    expect(resultViews({})).toEqual(["raw"]);
    expect(resultViews({ docs: [{ a: 1 }] })).toEqual(["json"]);
  });
  it("turns rows into objects for the JSON view", () => {
    expect(jsonRows({ columns: [{ name: "a" }, { name: "b" }], rows: [[1, null]] })).toEqual([{ a: 1, b: null }]);
    expect(jsonRows({ docs: [{ x: 1 }] })).toEqual([{ x: 1 }]);
  });
  it.each([
    ["SELECT id, total FROM shop.orders WHERE status = 'paid'", "test Sessions …", "orders"],
    ['select * from "public"."Order Items" o', "t", "Order-Items"],
    ["SELECT * FROM `shop`.`line_items`", "t", "line_items"],
    ["SELECT now()", "a/b: c", "a-b-c"],
    ["SELECT 1", "", "result"],
    ["SELECT 1", "select * from o…", "select-from-o"],
    ["SELECT 1", "…", "result"],
    ["SELECT 1", "x".repeat(50), "x".repeat(40)],
  ])("names the export of %s (tab %s) %s", (statement, title, name) => {
    expect(exportBaseName(statement, title)).toBe(name);
  });
  it("exports the right statement", () => {
    expect(exportStatement("SELECT 1; SELECT 2", [{ statement: "SELECT 1" }, { statement: "SELECT 2" }], 1)).toBe("SELECT 2");
    expect(exportStatement("SELECT 1", [{ statement: "SELECT 1 LIMIT 500" }], 0)).toBe("SELECT 1");
  });
});
