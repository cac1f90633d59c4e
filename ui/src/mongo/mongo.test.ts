import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import {
  collectionNameProblem,
  createIndexStatement,
  databaseNameProblem,
  deleteOneStatement,
  exportStatement,
  fallbackSkip,
  insertManyStatement,
  parseImportFile,
  tableOf,
  updateManyStatement,
  updateProblem,
} from "./mongoStatements";
import { collectionExpr, formatShell, pipelineOf, shortId, statementCollection } from "./shell";

setLanguage("en");

describe("mongosh names and pieces", () => {
  it.each([
    ["orders", "db.orders"],
    ["_x9", "db._x9"],
    ["a-b", 'db.getCollection("a-b")'],
    ["9lives", 'db.getCollection("9lives")'],
    ['we"ird', 'db.getCollection("we\\"ird")'],
    ["a.b", 'db.getCollection("a.b")'],
  ])("collectionExpr(%j) is %s", (name, expr) => {
    expect(collectionExpr(name)).toBe(expr);
  });

  it.each([
    ['db.orders.aggregate([{ $match: { a: "])" } }, { $count: "n" }])', '[{ $match: { a: "])" } }, { $count: "n" }]'],
    ["db.x.aggregate(  [ ] )", "[ ]"],
    ["db.x.aggregate(pipeline)", null],
    ["db.x.aggregate([{ $match: {}", null],
    ["db.x.find({})", null],
  ])("pipelineOf(%j)", (stmt, pipeline) => {
    expect(pipelineOf(stmt)).toBe(pipeline);
  });

  it.each([
    ["db.orders.find({})", "orders"],
    ['  db.getCollection("a-b").find()', "a-b"],
    ["db.getCollection('it\\'s').count()", "it's"],
    ["db.logs.2026.find()", null],
    ["db.app.events.insertOne({})", "app.events"],
    ["db.getCollectionNames()", null],
    ["show dbs", null],
  ])("statementCollection(%j)", (stmt, coll) => {
    expect(statementCollection(stmt)).toBe(coll);
  });

  it.each([
    [{ $oid: "65f0a1b2c3d4e5f600000001" }, "65f0a1b2…"],
    ["short", "short"],
    ["exactly14chars", "exactly14chars"],
    ["fifteen-chars-x", "fifteen-char…"],
    [42, "42"],
  ])("shortId(%j) is %s", (id, text) => {
    expect(shortId(id)).toBe(text);
  });
});

describe("formatShell", () => {
  it("keeps a statement of at most 80 characters on one line, normalising blanks", () => {
    expect(formatShell('db.orders.find({status:"paid",total:{$gt:10}})')).toBe('db.orders.find({ status: "paid", total: { $gt: 10 } })');
    expect(formatShell("db.x.find( {a : 1} ,{b:1} )")).toBe("db.x.find({ a: 1 }, { b: 1 })");
    expect(formatShell("db.x.find({})\n  .limit(5)")).toBe("db.x.find({}).limit(5)");
  });

  it("keeps db.getCollection(x).find(...) together and wraps at .sort with an indent of 2", () => {
    const stmt = 'db.getCollection("a-b").find({ type: "signup", source: "newsletter" }).sort({ ts: -1, userId: 1 })';
    expect(formatShell(stmt)).toBe('db.getCollection("a-b").find({ type: "signup", source: "newsletter" })\n  .sort({ ts: -1, userId: 1 })');
  });

  it("breaks groups that don't fit, one item a line", () => {
    const stmt = 'db.events.aggregate([{ $match: { type: "signup", ts: { $gte: ISODate("2026-11-01") } } }, { $group: { _id: "$source", n: { $sum: 1 } } }])';
    expect(formatShell(stmt)).toBe(
      [
        "db.events.aggregate([",
        '  { $match: { type: "signup", ts: { $gte: ISODate("2026-11-01") } } },',
        '  { $group: { _id: "$source", n: { $sum: 1 } } }',
        "])",
      ].join("\n"),
    );
  });

  it("reads regular expressions and strings as atoms, splits statements", () => {
    expect(formatShell('db.u.find({ name: /^a[/,]b/i, s: "x // y" });db.u.count()')).toBe('db.u.find({ name: /^a[/,]b/i, s: "x // y" })\ndb.u.count()');
    expect(formatShell("db.u.find({})\ndb.v.find({})")).toBe("db.u.find({})\ndb.v.find({})");
  });

  it.each([["db.x.find({}) // all"], ["db.x.find({ /* c */ })"], ["db.x.find({)"], ["db.x.find({"], ['db.x.find({ a: "open })'], ["db.x.find({ a: /open })"]])("refuses %j", (text) => {
    expect(formatShell(text)).toBeNull();
  });
});

describe("document statements", () => {
  it("builds writes from the collection, the filter and the user's text", () => {
    expect(deleteOneStatement("orders", { $oid: "65f0a1b2c3d4e5f600000001" })).toBe('db.orders.deleteOne({ _id: ObjectId("65f0a1b2c3d4e5f600000001") })');
    expect(updateManyStatement("a-b", "  ", '{ $set: { plan: "pro" } }')).toBe('db.getCollection("a-b").updateMany({}, { $set: { plan: "pro" } })');
    expect(exportStatement("orders", "", "", "{ ts: -1 }")).toBe("db.orders.find({}).sort({ ts: -1 })");
    expect(exportStatement("orders", "{ a: 1 }", "{ a: 1 }", null)).toBe("db.orders.find({ a: 1 }, { a: 1 })");
  });

  it("imports NDJSON with blank lines, JSON arrays and single documents", () => {
    expect(parseImportFile('{"a":1}\n\n  \n{"a":2}\n')).toEqual({ docs: [{ a: 1 }, { a: 2 }] });
    expect(parseImportFile('[{"a":1},{"a":2}]')).toEqual({ docs: [{ a: 1 }, { a: 2 }] });
    expect(parseImportFile('{"a":1}')).toEqual({ docs: [{ a: 1 }] });
    expect(parseImportFile("a,b\n1,2").error).toBe("The file isn't a JSON array or NDJSON (one document per line)");
    expect(insertManyStatement("c", [{ a: 1 }, { _id: { $oid: "65f0a1b2c3d4e5f600000001" } }])).toEqual({ stmt: 'db.c.insertMany([\n  { "a": 1 },\n  { "_id": ObjectId("65f0a1b2c3d4e5f600000001") }\n])' });
    expect(insertManyStatement("c", []).error).toBe("No documents found to import");
    expect(insertManyStatement("c", [{ a: 1 }, 2]).error).toBe("Every item must be a document object { … }");
  });

  it.each([
    [{ $set: {} }, "No fields to change yet"],
    [{ $set: {}, $unset: {} }, "No fields to change yet"],
    [{ plan: "pro" }, 'An update needs operators, e.g. { $set: { plan: "pro" } }'],
    [{}, 'An update needs operators, e.g. { $set: { plan: "pro" } }'],
    [[{ $set: { a: 1 } }], 'An update needs operators, e.g. { $set: { plan: "pro" } }'],
    [{ $set: { plan: "pro" }, $unset: {} }, null],
    [{ $inc: { n: 1 } }, null],
  ])("update %j: %s", (update, problem) => {
    expect(updateProblem(update)).toBe(problem);
  });

  it("creates indexes with only the options given, and checks names", () => {
    expect(createIndexStatement("c", "{ a: 1 }", { ttl: "3600" })).toBe("db.c.createIndex({ a: 1 }, { expireAfterSeconds: 3600 })");
    expect(createIndexStatement("c", "{ a: 1 }", {})).toBe("db.c.createIndex({ a: 1 })");
    expect(createIndexStatement("c", "{ a: 1 }", { name: "by_a", unique: true, sparse: true })).toBe('db.c.createIndex({ a: 1 }, { name: "by_a", unique: true, sparse: true })');
    expect(databaseNameProblem("my.db")).toBe('A database name cannot contain / \\ . space " $ * < > : | ?');
    expect(databaseNameProblem("x".repeat(64))).toBe("At most 63 characters");
    expect(databaseNameProblem("analytics")).toBeNull();
    expect(collectionNameProblem("system.users")).toBe("Names starting with system. are reserved");
    expect(collectionNameProblem("a$b")).toBe("A collection name cannot contain $");
  });

  it("lays documents out as a table and falls back to the last page", () => {
    expect(tableOf([{ a: 1 }, { b: 2, a: 3 }])).toEqual({ columns: ["a", "b"], rows: [[1, undefined], [3, 2]] });
    expect(tableOf([1, 2])).toEqual({ columns: ["value"], rows: [[1], [2]] });
    expect(fallbackSkip(80, 20, 50)).toBe(40);
    expect(fallbackSkip(80, 20, null)).toBe(60);
    expect(fallbackSkip(0, 20, 0)).toBeNull();
    expect(fallbackSkip(40, 20, 100)).toBeNull();
  });
});
