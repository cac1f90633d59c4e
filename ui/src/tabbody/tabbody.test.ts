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
