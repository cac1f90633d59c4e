// @vitest-environment jsdom
// The editor marks where the server found a run's fault: the place is one in the text that ran,
// which may be a selection anywhere in the editor, and goes once that text is edited.
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { CallError } from "../client/errors";
import { INITIAL_RUN, asRunError, type RunState } from "../runs/statementRun";
import type { ConnNode, EnvNode } from "../state/types";
import type { Tab } from "../tabs/tabStore";
import { setTabValue } from "../tabs/tabValues";
import { draw, useMockPage } from "../testing/mockPage";
import { errorMarkRange } from "./errorMark";
import { QueryView } from "./QueryView";

const { host } = useMockPage();
// jsdom lays nothing out; the editor measures text ranges all the same.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

describe("the place of a fault in the editor", () => {
  const two = "SELECT 1;\nSELECT length(1, 2)";
  it.each<[string, string, string, number, number, string | null]>([
    ["a word at the start of the text", "SELECT * FORM t", "SELECT * FORM t", 1, 10, "FORM"],
    ["a word on a later line", two, two, 2, 8, "length"],
    ["the text's end", "SELECT (1", "SELECT (1", 1, 10, "1"],
    ["a character that starts no word", "SELECT 1 +* 2", "SELECT 1 +* 2", 1, 11, "*"],
    ["after characters of two code units", "SELECT '😀' FORM t", "SELECT '😀' FORM t", 1, 12, "FORM"],
    ["a selection that ran, further down the editor", `-- notes\n${two}\nSELECT 3`, two, 2, 8, "length"],
    ["a text edited since it ran", "SELECT * FROM t", "SELECT * FORM t", 1, 10, null],
    ["a line the text does not have", "SELECT 1", "SELECT 1", 4, 1, null],
    ["a column past its line", "SELECT 1", "SELECT 1", 1, 30, null],
  ])("%s", (_case, doc, ran, line, column, marked) => {
    const range = errorMarkRange(doc, ran, line, column);
    expect(range && doc.slice(range.from, range.to)).toBe(marked);
  });

  it("a run's failure keeps the server's place with the text that ran", () => {
    const failure = asRunError(new CallError("query", "function length(integer, integer) does not exist (42883) at line 2, column 8", { line: 2, column: 8 }), two);
    expect(failure.at).toEqual({ text: two, line: 2, column: 8 });
    expect(asRunError(new CallError("query", "division by zero (22012)"), "SELECT 1 / 0").at).toBeUndefined();
  });

  it("the query editor marks the place, titled with the error, and drops the mark once the text changes", async () => {
    const env = { id: "e1", name: "test", protected: false, access: "read", tunnels: [], connections: [] } as unknown as EnvNode;
    const conn = { id: "c1", name: "pg", kind: "postgres", database: "shop" } as unknown as ConnNode;
    const tab: Tab = { id: "qv", envId: "e1", connId: "c1", db: "shop", object: null, title: "x", titleAuto: false, mode: "query", view: "browse", editor: `-- notes\n${two}` };
    const message = "function length(integer, integer) does not exist (42883) at line 2, column 8";
    setTabValue<RunState>(tab.id, "res", { ...INITIAL_RUN, stmt: two, error: { code: "query", message, statement: two, at: { text: two, line: 2, column: 8 } } });
    await draw(<QueryView tab={tab} env={env} conn={conn} canExport />);
    const mark = () => host().querySelector(".cm-error-mark");
    expect(mark()?.textContent).toBe("length");
    expect(mark()?.getAttribute("title")).toBe(message);
    await draw(<QueryView tab={{ ...tab, editor: "-- notes\nSELECT 1;\nSELECT lengthh(1, 2)" }} env={env} conn={conn} canExport />);
    expect(mark()).toBeNull();
  });
});
