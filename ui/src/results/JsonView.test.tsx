// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { PLAIN_JSON, printValue } from "./cellText";
import { colourLine, cutLine, JsonView, lineStarts, LONG_LINE_CHARS } from "./JsonView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function draw(value: unknown): HTMLElement {
  const host = document.createElement("div");
  document.body.append(host);
  act(() => createRoot(host).render(createElement(JsonView, { value })));
  return host;
}

describe("JSON view", () => {
  it.each<[string, string, [string, string][]]>([
    ["key and string", '  "name": "a \\" b",', [["  ", ""], ['"name"', "jk"], [":", ""], [" ", ""], ['"a \\" b"', "s"], [",", ""]]],
    ["number and literal", "  -1.5e3, true, null", [["  ", ""], ["-1.5e3", "jn"], [", ", ""], ["true", "k"], [", ", ""], ["null", "k"]]],
    ["digits inside a string stay the string's", '"id 42 true"', [['"id 42 true"', "s"]]],
  ])("colours a line: %s", (_, line, parts) => {
    expect(colourLine(line).map((t) => [t.text, t.cls])).toEqual(parts);
  });

  it("finds where each line starts and cuts an overlong one with the count left out", () => {
    expect(lineStarts("[\n  1\n]")).toEqual([0, 2, 6]);
    expect(cutLine("x".repeat(LONG_LINE_CHARS + 1007))).toBe(`${"x".repeat(LONG_LINE_CHARS)} … +1,007`);
  });

  it("shows a short document whole, as text and never as markup", () => {
    const host = draw({ html: "<img src=x onerror=alert(1)>", n: 1 });
    expect(host.querySelector("img")).toBeNull();
    expect(host.textContent).toBe(printValue({ html: "<img src=x onerror=alert(1)>", n: 1 }, PLAIN_JSON));
  });

  it("draws a 10 MB document as the lines in sight only", () => {
    const rows = Array.from({ length: 2_500 }, (_, i) => ({ id: i, name: `row ${i}`, body: "x".repeat(4_200) }));
    expect(JSON.stringify(rows).length).toBeGreaterThan(10_000_000);
    const host = draw(rows);
    const view = host.querySelector(".json-long")!;
    expect(Number(view.getAttribute("data-lines"))).toBe(2_500 * 5 + 2);
    const drawn = view.querySelectorAll(".json-line");
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(80);
    expect([...drawn].slice(0, 4).map((line) => line.textContent)).toEqual(["[", "  {", '    "id": 0,', '    "name": "row 0",']);
    expect(drawn[2].querySelector(".jn")?.textContent).toBe("0");
    expect(drawn[4].textContent).toBe(cutLine(`    "body": "${"x".repeat(4_200)}"`));
  }, 30_000);
});
