import { describe, expect, it, vi } from "vitest";

vi.mock("../client", () => ({ rpcCall: vi.fn(async () => ({})), onCoreEvent: () => () => undefined, toCallError: (e: unknown) => e, pageMode: { isRemote: false } }));

import { renderToStaticMarkup } from "react-dom/server";
import { axisTicks, categoryText, comboPanels, hbarRows, lineAxis, seriesFrom, valueText } from "./charts/chartMath";
import { ComboChart, DataTable, HBarChart, KpiChart, WaterfallChart } from "./charts/Charts";
import type { MessagePart } from "./conversation";
import { grownSegments, Markdown, parseMarkdown, segments } from "./markdown";
import { cutOutput, inputSummary, parseCsv, splitMessage, toolLabel, toolTable } from "./messageParts";

type Tool = Extract<MessagePart, { type: "tool" }>;
const tool = (name: string, input: unknown, extra: Partial<Tool> = {}): Tool => ({ type: "tool", id: name, name, input, running: false, ok: true, ...extra });

describe("chart arithmetic", () => {
  it.each([
    ["a constant line of 5", 5, 5, [5, 6, 7, 8]],
    ["all zero", 0, 0, [0, 0.25, 0.5, 0.75, 1]],
    ["0 to 100", 0, 100, [0, 25, 50, 75, 100]],
    ["-3 to 17", -3, 17, [-5, 0, 5, 10, 15, 20]],
    ["not finite", NaN, 4, [0, 1]],
  ])("ticks for %s", (_name, min, max, ticks) => {
    expect(axisTicks(min, max)).toEqual(ticks);
  });

  it("keeps a constant line of 5 off zero", () => {
    expect(lineAxis([5, 5, 5], false)).toEqual([5, 6, 7, 8]);
    expect(lineAxis([5, 5, 5], true)[0]).toBe(0);
  });

  it.each([
    [1234.5, undefined, false, "1,235"],
    [0.1234, undefined, false, "0.123"],
    [12.5, "percent", false, "13%"],
    [0.05, "ratio", false, "5%"],
    [1500, "duration_ms", false, "1.50 s"],
    [125000, undefined, true, "125K"],
    [12.5, "currency:usd", false, "$12.5"],
    [125000, "currency:eur", true, "€125K"],
    [12.5, "currency:notacode", false, "12.5"],
    [null, undefined, false, "—"],
    ["abc", undefined, false, "abc"],
  ])("value %s in %s (compact %s) is %s", (v, format, compact, text) => {
    expect(valueText(v, format, compact)).toBe(text);
  });

  it.each([
    ["2026-12-01", "12-01"],
    ["2026-12-01T00:00:00Z", "12-01"],
    ["2026-12-01 13:05", "12-01 13:05"],
    [null, "—"],
    ["north", "north"],
  ])("category %s shows %s", (v, text) => {
    expect(categoryText(v)).toBe(text);
  });

  it("pivots six series into three and Other", () => {
    const rows = ["a", "b", "c", "d", "e", "f"].flatMap((s, i) => [["d1", s, 60 - i * 10], ["d2", s, 1]]);
    const set = seriesFrom({ x: "day", y: ["n"], series: "src" }, { columns: ["day", "src", "n"], rows });
    expect(set.series.map((s) => s.name)).toEqual(["a", "b", "c", "Other"]);
    expect(set.series[3].values).toEqual([30 + 20 + 10, 3]);
  });

  it("shows 30 of 45 hbar categories and says how many more", () => {
    const data = { columns: ["t", "n"], rows: Array.from({ length: 45 }, (_, i) => [`t${i}`, 45 - i]) };
    const def = { type: "hbar", x: "t", y: ["n"] };
    expect(hbarRows(seriesFrom(def, data)).rows).toHaveLength(30);
    const html = renderToStaticMarkup(<HBarChart def={def} data={data} width={400} />);
    expect(html.match(/viz-hbar-row/g)).toHaveLength(30);
    expect(html).toContain("15 more in the table view");
  });

  it("adds a Total bar to a waterfall that ends on a change", () => {
    const data = { columns: ["q", "v"], rows: [["Q1", 100], ["Q2", 20], ["Q3", -5]] };
    const html = renderToStaticMarkup(<WaterfallChart def={{ type: "waterfall", x: "q", y: ["v"], totals: ["Q1"] }} data={data} width={400} />);
    expect(html.match(/<rect/g)).toHaveLength(4);
    expect(html).toContain("\u22125");
  });

  it("shows a KPI's change against a previous 0 as an amount", () => {
    const html = renderToStaticMarkup(<KpiChart def={{ type: "kpi", x: "d", y: ["n"] }} data={{ columns: ["d", "n"], rows: [["Mon", 0], ["Tue", 12]] }} width={300} />);
    expect(html).toContain("↑ 12 ");
    expect(html).toContain("vs Mon");
  });

  it("groups combo series into panels by format and by scale", () => {
    const data = { columns: ["d", "orders", "revenue", "rate", "ms", "bytes"], rows: [["Mon", 3, 900, 0.5, 12, 1], ["Tue", 4, 1200, 0.25, 15, 2]] };
    const cases: { def: Record<string, unknown>; panels: string[][] }[] = [
      { def: { y: ["orders", "revenue"], lines: ["revenue"] }, panels: [["orders"], ["revenue"]] },
      { def: { y: ["orders", "revenue"], lines: ["orders"], format: { orders: "integer", revenue: "integer" } }, panels: [["revenue"], ["orders"]] },
      { def: { y: ["revenue", "orders"], lines: ["orders"], format: { orders: "currency:USD", revenue: "currency:USD" } }, panels: [["revenue"], ["orders"]] },
      { def: { y: ["orders", "ms"], lines: ["ms"] }, panels: [["orders", "ms"]] },
      { def: { y: ["orders", "rate"], lines: ["rate"], format: { rate: "ratio" } }, panels: [["orders"], ["rate"]] },
      { def: { y: ["orders", "rate", "ms", "bytes"], format: { rate: "ratio", ms: "duration_ms", bytes: "bytes" } }, panels: [["orders"], ["rate"], ["ms", "bytes"]] },
    ];
    for (const c of cases) {
      const def = { type: "combo", x: "d", ...c.def };
      expect(comboPanels(def, seriesFrom(def, data)).map((p) => p.series.map((s) => s.column)), JSON.stringify(c.def)).toEqual(c.panels);
    }
    const def = { type: "combo", x: "d", y: ["orders", "revenue"], lines: ["revenue"] };
    const html = renderToStaticMarkup(<ComboChart def={def} data={data} width={400} />);
    expect(html.match(/<svg/g)).toHaveLength(2);
    expect(html.match(/height="132"/g)).toHaveLength(2);
  });

  it("totals and cuts a table", () => {
    const rows = Array.from({ length: 205 }, (_, i) => [`r${i}`, i, "007"]);
    const html = renderToStaticMarkup(<DataTable columns={["name", "n", "code"]} rows={rows} footer />);
    expect(html).toContain("First 200 of 205 rows");
    expect(html).toContain(">20,910<");
    expect(html).toContain('<td>007</td>');
  });
});

describe("answer text", () => {
  it("shows links and raw HTML as the text they are", () => {
    const text = "See [the docs](https://example.com) or <a href=\"x\">this</a> and <img src=x onerror=alert(1)> **now**";
    const html = renderToStaticMarkup(<Markdown text={text} />);
    expect(html).not.toContain("<a");
    expect(html).not.toContain("<img");
    expect(html).toContain("[the docs](https://example.com)");
    expect(html).toContain("&lt;a href=&quot;x&quot;&gt;this&lt;/a&gt;");
    expect(html).toContain("<strong>now</strong>");
  });

  it("reads code blocks, tables, headings and lists", () => {
    const blocks = parseMarkdown("## Top\n\n| a | b |\n|---|---:|\n| x | 1 |\n| y |\n\n- one\n- two\n1. first\n\n```sql\nSELECT 1\n```");
    expect(blocks).toEqual([
      { kind: "heading", level: 1, text: "Top" },
      { kind: "table", head: ["a", "b"], rows: [["x", "1"], ["y"]], numeric: [false, true] },
      { kind: "list", ordered: false, items: ["one", "two"] },
      { kind: "list", ordered: true, items: ["first"] },
      { kind: "code", text: "SELECT 1" },
    ]);
    expect(renderToStaticMarkup(<Markdown text={"| a | b |\n|---|---|\n| y |\n| z | w |"} />)).toContain("<td>y</td><td></td></tr>");
  });
});

describe("answer pieces", () => {
  it("reads the same blocks piece by piece as whole", () => {
    const text = "# A\n\npara one\nline two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- x\n- y\n\n```sql\nSELECT 1\n\nFROM t\n```\n\n**end**";
    const pieces = segments(text).flatMap((s) => parseMarkdown(s.code ? "```" + s.text + "```" : s.text));
    expect(pieces).toEqual(parseMarkdown(text));
  });

  it("reads a streamed text again only from its last piece, with the same result as whole", () => {
    const text = "# A\n\npara one\nline two\n \n| a | b |\n|---|---|\n| 1 | 2 |\n\n```sql\nSELECT 1\n\nFROM t\n```\n\n**end**\n\n";
    for (const size of [1, 2, 3, 7]) {
      let before = "";
      let segs = grownSegments("", [], "");
      for (let at = size; at < text.length + size; at += size) {
        const now = text.slice(0, at);
        const grown = grownSegments(before, segs, now);
        expect(grown).toEqual(segments(now));
        // Finished pieces stay the same objects, so their drawings are kept.
        for (let i = 0; i < segs.length - 1; i++) expect(grown[i]).toBe(segs[i]);
        before = now;
        segs = grown;
      }
    }
    expect(grownSegments("abc", segments("abc"), "xyz")).toEqual(segments("xyz"));
    expect(grownSegments("a\n\nb", segments("a\n\nb"), "a\n\nc d")).toEqual(segments("a\n\nc d"));
  });

  it("draws a very long answer in windows", () => {
    const text = Array.from({ length: 100 }, (_, i) => `paragraph ${i}`).join("\n\n");
    const html = renderToStaticMarkup(<Markdown text={text} />);
    expect(html.match(/md-window/g)).toHaveLength(5);
    expect(html).toContain("paragraph 99");
  });
});

describe("steps and tool rows", () => {
  it("puts text before the last tool call into the steps", () => {
    const parts: MessagePart[] = [{ type: "text", text: "Let me check." }, tool("query", {}), { type: "proposal", statement: "x" }];
    const { steps, result } = splitMessage(parts);
    expect(steps.map((p) => p.type)).toEqual(["text", "tool"]);
    expect(result.map((p) => p.type)).toEqual(["proposal"]);
  });

  it("shows a failed chart as a step and a drawn one not", () => {
    expect(splitMessage([tool("visualize", {}, { ok: false })]).steps).toHaveLength(1);
    expect(splitMessage([tool("visualize", {})]).steps).toHaveLength(0);
  });

  it.each([
    ["lanx q 'select 1'", "Queried"],
    ["lanx desc orders", "Looked at the structure"],
    ["lanx envs", "Listed environments"],
    ["python3 x.py", "Ran Python"],
    ["uv run a.py", "Ran Python"],
    ["ls -la", "Ran a command"],
  ])("labels the command %s as %s", (command, label) => {
    expect(toolLabel({ name: "Bash", input: { command } })).toBe(label);
  });

  it("summarises inputs", () => {
    expect(inputSummary({ statement: "SELECT 1", connection: "c" })).toBe("SELECT 1");
    expect(inputSummary({ table: "orders", connection: "pg", database: "shop" })).toBe("orders · pg · shop");
    expect(inputSummary({ limit: 3 })).toBe('{"limit":3}');
    expect(inputSummary({})).toBe("");
  });

  it("cuts 10,000 characters of output to 6000 and says so", () => {
    expect(cutOutput("x".repeat(10_000))).toBe(`${"x".repeat(6000)}\n… (truncated)`);
    expect(cutOutput("short")).toBe("short");
  });

  it.each([
    ["lanx q 'select a,b from t'", "a,b\n1,\"x,\"\"y\"\"\"\n2 rows\n", { columns: ["a", "b"], rows: [["1", 'x,"y"']] }],
    ["lanx q 'select 1' -o out.csv", "a\n1\n", null],
    ["lanx q 'select 1' | head", "a\n1\n", null],
    ["lanx q x", "a,b\n1\n", null],
  ])("the output of %s as a table", (command, output, table) => {
    expect(toolTable(tool("Bash", { command }, { output }))).toEqual(table);
  });

  it("reads a query tool's first result with columns", () => {
    const output = JSON.stringify({ results: [{ affected: 1 }, { columns: ["n"], rows: [[1], [2]] }] });
    expect(toolTable(tool("query", { statement: "x" }, { output }))).toEqual({ columns: ["n"], rows: [[1], [2]] });
    expect(parseCsv("a\r\nb")).toEqual([["a"], ["b"]]);
  });
});
