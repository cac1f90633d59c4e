import { beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import { indexChips, indexKind, statusTone } from "../tabbody/mongoIndexes";
import { fieldProblem, initialValues, type FormField } from "./FormDialog";
import { collectionMenu, type Target } from "./objectDialogs";
import { createIndexStatement, databaseNameProblem } from "./mongoStatements";
import {
  createCollectionStatement,
  createViewStatement,
  dropStatement,
  newDatabasePreview,
  removeValidatorStatement,
  renameStatement,
  setValidatorStatement,
  textIndexKeys,
  vectorIndexStatement,
} from "./objectStatements";

beforeEach(() => setLanguage("en"));

describe("object statements", () => {
  it.each([
    ["new database preview", newDatabasePreview("analytics", "events"), 'use analytics\ndb.createCollection("events")'],
    ["collection with options", createCollectionStatement("logs", " { capped: true, size: 1048576 } "), 'db.createCollection("logs", { capped: true, size: 1048576 })'],
    ["view without a pipeline", createViewStatement("v", "orders", ""), 'db.createView("v", "orders", [])'],
    ["rename a hyphenated collection", renameStatement("a-b", "c"), 'db.getCollection("a-b").renameCollection("c")'],
    ["a quote in a name stays inside its string", dropStatement('x")'), 'db.getCollection("x\\")").drop()'],
    ["index with only a TTL", createIndexStatement("c", "{ a: 1 }", { ttl: "3600" }), "db.c.createIndex({ a: 1 }, { expireAfterSeconds: 3600 })"],
    ["validator", setValidatorStatement("c", "{ $jsonSchema: {} }", "moderate", "warn"), 'db.runCommand({ collMod: "c", validator: { $jsonSchema: {} }, validationLevel: "moderate", validationAction: "warn" })'],
    ["remove validator", removeValidatorStatement("c"), 'db.runCommand({ collMod: "c", validator: {} })'],
  ])("%s", (_, got, want) => {
    expect(got).toBe(want);
  });

  it.each([
    ["title, body", '{ title: "text", body: "text" }'],
    [" $** , ", '{ "$**": "text" }'],
    ["a-b,,c", '{ "a-b": "text", c: "text" }'],
    [" , ", null],
  ])("text index keys of %j", (fields, keys) => {
    expect(textIndexKeys(fields)).toBe(keys);
  });

  it("lays a vector index out one field a line", () => {
    expect(vectorIndexStatement("docs", { name: "vi", path: "embedding", dims: "1536", similarity: "cosine", filters: "type, userId" })).toBe(
      'db.docs.createSearchIndex({ name: "vi", type: "vectorSearch", definition: { fields: [\n' +
        '  { type: "vector", path: "embedding", numDimensions: 1536, similarity: "cosine" },\n' +
        '  { type: "filter", path: "type" },\n' +
        '  { type: "filter", path: "userId" }\n' +
        "] } })",
    );
  });
});

describe("form fields", () => {
  const text: FormField = { k: "db", label: "Database", kind: "text", required: true, validate: databaseNameProblem };
  const ttl: FormField = { k: "ttl", label: "TTL", kind: "number" };
  it.each<[FormField, string, string | null]>([
    [text, "  ", "Required"],
    [text, "my.db", 'A database name cannot contain / \\ . space " $ * < > : | ?'],
    [text, "d".repeat(64), "At most 63 characters"],
    [text, "analytics", null],
    [ttl, "", null],
    [ttl, "36.5", "Must be a whole number"],
    [ttl, " 3600 ", null],
  ])("%o with %j", (field, value, problem) => {
    expect(fieldProblem(field, value)).toBe(problem);
  });

  it("starts toggles off and other fields empty unless given", () => {
    expect(initialValues([{ k: "u", label: "", kind: "toggle" }, { k: "n", label: "", kind: "text" }, { k: "s", label: "", kind: "seg", initial: "cosine" }])).toEqual({ u: false, n: "", s: "cosine" });
  });
});

describe("menus and index kinds", () => {
  const target: Target = { tabId: "t", connId: "c", db: "app" };
  const labels = (entries: ReturnType<typeof collectionMenu>) => entries.map((e) => ("label" in e ? e.label : "—"));
  it("offers a view's menu without validator and collection changes, every change locked when read-only", () => {
    expect(labels(collectionMenu(target, "v", { canWrite: true, view: true, copy: () => undefined }))).toEqual(["Query data", "Fields", "Indexes", "Copy name", "—", "Drop view…"]);
    const locked = collectionMenu(target, "c", { canWrite: false, view: false, copy: () => undefined }).filter((e) => "disabled" in e && e.disabled);
    expect(locked.map((e) => ("title" in e ? e.title : ""))).toEqual(Array(5).fill("Read-only access"));
  });

  it.each([
    [{ name: "v", type: "vector", details: { fields: [{ type: "vector", path: "emb", numDimensions: 3, similarity: "cosine", quantization: "none" }, { type: "filter", path: "kind" }] } }, "vector", ["emb · 3 dims · cosine", "kind · filter"]],
    [{ name: "s", type: "search", details: { mappings: { dynamic: false, fields: { title: { type: "string", fields: { raw: { type: "token" } } } } } } }, "search", ["title: string", "title.raw: token"]],
    [{ name: "t", type: "text", keys: { _fts: "text", _ftsx: 1, kind: 1 }, details: { weights: { title: 10 } } }, "search", ["kind: 1", "title · weight 10"]],
    [{ name: "a_1", type: "regular", keys: { a: 1, b: -1 } }, "regular", ["a: 1", "b: -1"]],
  ])("describes index %#", (index, kind, chips) => {
    expect(indexKind(index)).toBe(kind);
    expect(indexChips(index)).toEqual(chips);
  });

  it.each([["READY", "positive"], ["failed", "negative"], ["DOES_NOT_EXIST", "negative"], ["BUILDING", "warning"]])("status %s reads %s", (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });
});
