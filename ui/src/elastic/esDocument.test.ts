import { beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import { defaultIndex, documentRequest, documentSkeleton, parseDocument } from "./esDocument";
import { fieldTypesOf, NO_TYPES } from "./esQuery";

beforeEach(() => setLanguage("en"));
const now = new Date("2026-11-06T09:41:12.345Z");

describe("the document dialog", () => {
  it("starts a new document shaped like the first hit, every value emptied", () => {
    const hit = { "@timestamp": "yesterday", at: "2026-01-01T00:00:00Z", level: "warn", n: 5, ok: true, tags: ["a"], user: { name: "ann", seen: "2026-01-01T10:00Z" } };
    expect(documentSkeleton(hit, NO_TYPES, now)).toEqual({ "@timestamp": "2026-11-06T09:41:12Z", at: "2026-11-06T09:41:12Z", level: "", n: 0, ok: false, tags: [], user: { name: "", seen: "2026-11-06T09:41:12Z" } });
  });

  it("without hits, starts from the mapping, nesting dotted paths and leaving out keyword copies and vectors", () => {
    const types = fieldTypesOf({ fields: [{ path: "msg", type: "text", keyword: true }, { path: "user.age", type: "integer" }, { path: "user.at", type: "date" }, { path: "emb", type: "dense_vector" }, { path: "on", type: "boolean" }] });
    expect(documentSkeleton(undefined, types, now)).toEqual({ msg: "", user: { age: 0, at: "2026-11-06T09:41:12Z" }, on: false });
    expect(documentSkeleton(undefined, NO_TYPES, now)).toEqual({});
  });

  it.each([
    ["[1, 2]", "The document must be a JSON object"],
    ['"text"', "The document must be a JSON object"],
  ])("refuses %s", (text, error) => {
    expect(parseDocument(text).error).toBe(error);
  });

  it("shows the parser's message for broken JSON and accepts an object", () => {
    expect(parseDocument("{ a: 1 }").error).toMatch(/JSON|property/);
    expect(parseDocument('{ "a": 1 }').doc).toEqual({ a: 1 });
  });

  it.each([
    ["logs/2026", "a b", 'PUT /logs%2F2026/_doc/a%20b\n{\n  "a": 1\n}'],
    ["logs", " ", 'POST /logs/_doc\n{\n  "a": 1\n}'],
  ])("saves into %s with id %j", (index, id, request) => {
    expect(documentRequest(index, id, { a: 1 })).toBe(request);
  });

  it.each<[string | null, string[], string, string]>([
    ["logs-b", ["logs-a"], "logs-*", "logs-b"],
    [null, ["logs-a", "logs-b"], "logs-*", "logs-a"],
    [null, [], "logs-*", ""],
    [null, [], "events", "events"],
  ])("new documents go to %s / %j / %s → %s", (chosen, known, pattern, index) => {
    expect(defaultIndex(chosen, known, pattern)).toBe(index);
  });
});
