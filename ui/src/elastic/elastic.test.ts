import { describe, expect, it } from "vitest";
import { buildQuery, canPageNext, countRequest, deleteByQueryRequest, deleteOneRequest, documentRequestLine, exportBaseName, exportRequest, fieldTypesOf, flattenSource, patternChoices, sortField, sortRefusal, timeCellText, updateByQueryRequest } from "./esQuery";

const types = fieldTypesOf({
  fields: [
    { path: "message", type: "text", keyword: true },
    { path: "body", type: "text" },
    { path: "bytes", type: "long" },
    { path: "ok", type: "boolean" },
    { path: "level", type: "keyword" },
  ],
  mapping: { properties: { user: { properties: { name: { type: "text", fields: { keyword: { type: "keyword" } } } } } } },
});

describe("Elasticsearch queries", () => {
  it("reads keyword subfields from the fields and the mapping, and sorts on them", () => {
    expect(types.keyword).toEqual(["message", "user.name"]);
    expect(types.types["message.keyword"]).toBe("keyword");
    expect(sortField("message", types)).toBe("message.keyword");
    expect(sortField("user.name", types)).toBe("user.name.keyword");
    expect(sortField("bytes", types)).toBe("bytes");
    expect(sortRefusal("_id", types)).toBe("id");
    expect(sortRefusal("body", types)).toBe("text");
    expect(sortRefusal("message", types)).toBeNull();
  });

  it.each([
    ["", [], { match_all: {} }],
    ["  timeout  ", [], { bool: { must: [{ query_string: { query: "timeout", default_operator: "AND" } }] } }],
    ["", [["body", "payment failed"]], { bool: { filter: [{ match_phrase: { body: "payment failed" } }] } }],
    ["", [["bytes", "42"]], { bool: { filter: [{ term: { bytes: 42 } }] } }],
    ["", [["bytes", "abc"]], { bool: { filter: [{ term: { bytes: "abc" } }] } }],
    ["", [["ok", "true"]], { bool: { filter: [{ term: { ok: true } }] } }],
    ["x", [["level", "warn"]], { bool: { must: [{ query_string: { query: "x", default_operator: "AND" } }], filter: [{ term: { level: "warn" } }] } }],
  ] as [string, [string, string][], unknown][])("text %j with filters %j", (text, filters, query) => {
    expect(buildQuery(text, filters, types)).toEqual(query);
  });

  it("escapes / in an index name as one segment and URL-encodes ids", () => {
    expect(deleteOneRequest("logs/2026", "a b/c")).toBe("DELETE /logs%2F2026/_doc/a%20b%2Fc");
    expect(deleteByQueryRequest("a/b", { match_all: {} })).toBe('POST /a%2Fb/_delete_by_query\n{\n  "query": {\n    "match_all": {}\n  }\n}');
    expect(countRequest("logs-*", { match_all: {} }).split("\n")[0]).toBe("GET /logs-*/_count");
    expect(updateByQueryRequest("x", { match_all: {} }, " ctx._source.a = 1; ").split("\n")[0]).toBe("POST /x/_update_by_query?conflicts=proceed");
    expect(JSON.parse(updateByQueryRequest("x", { match_all: {} }, " s ").split("\n").slice(1).join("\n")).script).toEqual({ source: "s", lang: "painless" });
    expect(documentRequestLine("x", "")).toBe("POST /x/_doc");
    expect(documentRequestLine("x", " 7 ")).toBe("PUT /x/_doc/7");
  });

  it("exports with the sort, then _doc, up to 10,000 hits", () => {
    const body = JSON.parse(exportRequest("logs-*", { match_all: {} }, { field: "message", desc: true }, types).split("\n").slice(1).join("\n"));
    expect(body).toEqual({ query: { match_all: {} }, sort: [{ "message.keyword": "desc" }, { _doc: "asc" }], size: 10000, track_total_hits: true });
    expect(JSON.parse(exportRequest("x", {}, null, types).split("\n").slice(1).join("\n")).sort).toEqual([{ _score: "desc" }, { _doc: "asc" }]);
    expect(exportBaseName("logs-*")).toBe("logs");
    expect(exportBaseName("a b,c*")).toBe("a-bc");
    expect(exportBaseName("*")).toBe("hits");
  });

  it("stops paging at the 10,000-hit window", () => {
    expect(canPageNext(9900, 50, 25_000)).toBe(true);
    expect(canPageNext(9950, 50, 25_000)).toBe(false);
    expect(canPageNext(0, 50, 50)).toBe(false);
    expect(canPageNext(0, 50, null)).toBe(false);
  });

  it("flattens sources, shows times short and builds the pattern menu", () => {
    expect(flattenSource({ a: { b: 1, c: { d: 2 } }, e: [1], f: {}, g: null })).toEqual({ "a.b": 1, "a.c.d": 2, e: [1], f: {}, g: null });
    expect(timeCellText("2026-11-06T09:41:12.123Z", false)).toBe("2026-11-06 09:41:12");
    expect(timeCellText("2026-11-06T09:41:12+08:00", false)).toBe("2026-11-06 09:41:12+08:00");
    expect(timeCellText("T-shirt", false)).toBe("T-shirt");
    expect(patternChoices([{ name: "logs-2026.11.05" }, { name: "logs-2026.11.06", aliases: ["logs"] }, { name: ".kibana" }, { name: "users" }])).toEqual(["*", "logs-*", "logs", "logs-2026.11.05", "logs-2026.11.06", "users"]);
  });
});
