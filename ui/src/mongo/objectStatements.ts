// The mongosh statements of the structural changes made from the interface: databases,
// collections and views, indexes of every kind, and validators. Names and texts are written as
// JSON string literals, so a name can never step out of its quotes.

import { collectionExpr } from "./shell";

const q = (text: string) => JSON.stringify(text);
/** Comma-separated names, trimmed, blanks dropped. */
export const commaList = (text: string) => text.split(",").map((s) => s.trim()).filter(Boolean);
const bareKey = (name: string) => (/^[A-Za-z_$][\w$]*$/.test(name) ? name : q(name));

export const createCollectionStatement = (name: string, options = "") => `db.createCollection(${q(name)}${options.trim() ? `, ${options.trim()}` : ""})`;

/** What the new-database form shows: the switch to the database, then the first collection. */
export const newDatabasePreview = (db: string, coll: string) => `use ${db}\n${createCollectionStatement(coll)}`;

export const createViewStatement = (name: string, source: string, pipeline: string) => `db.createView(${q(name)}, ${q(source)}, ${pipeline.trim() || "[]"})`;
export const renameStatement = (coll: string, to: string) => `${collectionExpr(coll)}.renameCollection(${q(to)})`;
export const emptyStatement = (coll: string) => `${collectionExpr(coll)}.deleteMany({})`;
export const dropStatement = (coll: string) => `${collectionExpr(coll)}.drop()`;
export const dropIndexStatement = (coll: string, name: string) => `${collectionExpr(coll)}.dropIndex(${q(name)})`;
export const dropSearchIndexStatement = (coll: string, name: string) => `${collectionExpr(coll)}.dropSearchIndex(${q(name)})`;
export const updateSearchIndexStatement = (coll: string, name: string, definition: string) => `${collectionExpr(coll)}.updateSearchIndex(${q(name)}, ${definition.trim()})`;

/** The keys of a text index over the comma-separated fields, e.g. `{ title: "text", body: "text" }`. */
export function textIndexKeys(fields: string): string | null {
  const names = commaList(fields);
  return names.length ? `{ ${names.map((f) => `${bareKey(f)}: "text"`).join(", ")} }` : null;
}

export const fullTextIndexStatement = (coll: string, name: string, definition: string) =>
  `${collectionExpr(coll)}.createSearchIndex({ name: ${q(name)}, type: "search", definition: ${definition.trim()} })`;

export interface VectorIndex {
  name: string;
  path: string;
  dims: string;
  similarity: string;
  filters: string;
}

export function vectorIndexStatement(coll: string, v: VectorIndex): string {
  const fields = [
    `{ type: "vector", path: ${q(v.path.trim())}, numDimensions: ${Number(v.dims.trim())}, similarity: ${q(v.similarity)} }`,
    ...commaList(v.filters).map((f) => `{ type: "filter", path: ${q(f)} }`),
  ];
  return `${collectionExpr(coll)}.createSearchIndex({ name: ${q(v.name.trim())}, type: "vectorSearch", definition: { fields: [\n${fields.map((f) => "  " + f).join(",\n")}\n] } })`;
}

export const setValidatorStatement = (coll: string, validator: string, level: string, action: string) =>
  `db.runCommand({ collMod: ${q(coll)}, validator: ${validator.trim()}, validationLevel: ${q(level)}, validationAction: ${q(action)} })`;
export const removeValidatorStatement = (coll: string) => `db.runCommand({ collMod: ${q(coll)}, validator: {} })`;
