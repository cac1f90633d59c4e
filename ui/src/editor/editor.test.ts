import { CompletionContext } from "@codemirror/autocomplete";
import { ensureSyntaxTree } from "@codemirror/language";
import { EditorSelection, EditorState } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import { runTextOf } from "./CodeEditor";
import { esCompletions, languageFor, mongoCompletions, redisCompletions, REDIS_COMMANDS } from "./languages";
import { clampEditorHeight } from "./QueryView";

function tokens(lang: string, doc: string): [string, string][] {
  const state = EditorState.create({ doc, extensions: languageFor(lang) });
  const out: [string, string][] = [];
  ensureSyntaxTree(state, doc.length, 5000)!.iterate({
    enter: (n) => {
      if (n.type.isTop) return;
      out.push([n.name, doc.slice(n.from, n.to)]);
    },
  });
  return out;
}

function complete(source: typeof esCompletions, doc: string, explicit = false) {
  const state = EditorState.create({ doc });
  return source(new CompletionContext(state, doc.length, explicit));
}

describe("run key", () => {
  it("runs the whole text without a selection and only the selection with one", () => {
    const doc = "SELECT 0;\nSELECT 1;";
    expect(runTextOf(EditorState.create({ doc }))).toEqual({ text: doc, whole: true });
    const at = doc.indexOf("SELECT 1");
    const selected = EditorState.create({ doc, selection: EditorSelection.range(at, at + 8) });
    expect(runTextOf(selected)).toEqual({ text: "SELECT 1", whole: false });
  });
});

describe("Redis mode", () => {
  it("colours # as a comment only at a line start, never inside a quoted argument", () => {
    expect(tokens("redis", "# note")).toEqual([["comment", "# note"]]);
    expect(tokens("redis", 'SET k "a # b" 42')).toEqual([
      ["keyword", "SET"],
      ["string", '"a # b"'],
      ["number", "42"],
    ]);
  });

  it("completes commands from letters at the line start", () => {
    const result = complete(redisCompletions, "hge");
    expect(result?.from).toBe(0);
    expect(result?.options).toHaveLength(REDIS_COMMANDS.length);
    expect(complete(redisCompletions, "GET key ")).toBeNull();
  });
});

describe("Elasticsearch mode", () => {
  it("offers the endpoints for a path segment starting with _", () => {
    const result = complete(esCompletions, "GET /logs-*/_se");
    expect(result?.from).toBe("GET /logs-*/".length);
    expect(result?.options.map((o) => o.label).filter((l) => l.startsWith("_sea"))).toEqual(["_search"]);
    expect(complete(esCompletions, "GET /logs-*/x")).toBeNull();
  });
  it("offers methods on line 1 and search keys after a quote", () => {
    expect(complete(esCompletions, "PO")?.options.map((o) => o.label)).toContain("POST");
    const keys = complete(esCompletions, 'GET /x/_search\n{ "qu');
    expect(keys?.options.map((o) => o.label)).toContain("query");
  });
});

describe("MongoDB mode", () => {
  it("marks operators as keywords and completes the word before the cursor", () => {
    expect(tokens("mongo", '{ $gte: ISODate("2025") }').filter(([n]) => n !== "⚠")).toEqual([
      ["keyword", "$gte"],
      ["variableName.standard", "ISODate"],
      ["string", '"2025"'],
    ]);
    expect(complete(mongoCompletions, "db.x.agg")?.from).toBe(5);
  });
});

describe("editor height", () => {
  it("never goes below 90 px or within 260 px of the window bottom", () => {
    expect(clampEditorHeight(262, -500, 900)).toBe(90);
    expect(clampEditorHeight(262, 900, 900)).toBe(640);
    expect(clampEditorHeight(262, 10, 900)).toBe(272);
  });
});
