// What goes with a question from a tab: connection, database, object, editor text, the last
// error or result, and a description of the open view, with long texts cut.

import type { ConnNode, EnvNode } from "../state/types";
import type { Tab } from "../tabs/tabStore";
import { tabValue } from "../tabs/tabValues";
import type { AgentDraft } from "./conversation";

export const UI_TEXT_LIMIT = 300;

export function cut(text: string, limit = UI_TEXT_LIMIT): string {
  return text.length > limit ? `${text.slice(0, limit)}…` : text;
}

/** The object the agent works on; for Elasticsearch the chosen or first visible index. */
export function contextObject(tab: Tab, kind: string): string | null {
  if (kind !== "elastic") return tab.object;
  const chosen = tabValue<string | null>(tab.id, "esIndex");
  if (chosen) return chosen;
  const list = tabValue<{ name: string }[] | null>(tab.id, "es.indices") ?? [];
  return list.find((i) => typeof i?.name === "string" && !i.name.startsWith("."))?.name ?? tab.object;
}

const aiPolicy = (env: EnvNode | null) => env?.aiPolicy ?? "full";

interface TableState {
  applied?: { column: string; op: string; value: string; value2?: string }[];
  sort?: unknown;
  offset?: number;
}

function uiOf(tab: Tab, kind: string, object: string | null): Record<string, unknown> {
  if (tab.mode === "structure") {
    const ui: Record<string, unknown> = { view: "schema", selected: object };
    const sub = tabValue<string | null>(tab.id, "structView");
    if (sub) ui.subview = sub;
    if (sub === "data" && tab.object) {
      const state = tabValue<TableState>(tab.id, `data:${tab.db ?? ""}:${tab.object}`);
      if (state) {
        ui.filters = (state.applied ?? []).slice(0, 20).map((f) => (f.value2 ? [f.column, f.op, cut(f.value), cut(f.value2)] : [f.column, f.op, cut(f.value)]));
        if (state.sort) ui.sort = state.sort;
        if (state.offset) ui.offset = state.offset;
      }
    }
    return ui;
  }
  if (kind === "elastic" && tab.view !== "cli") {
    const ui: Record<string, unknown> = { view: "documents browser", pattern: tab.object || "*", selectedIndex: tabValue<string | null>(tab.id, "esIndex") ?? null };
    const search = (tab.esText ?? "").trim();
    if (search) ui.search = cut(search);
    if (tab.esFilters?.length) ui.filters = tab.esFilters.slice(0, 20).map(([f, v]) => [cut(f), cut(v)]);
    const hit = tabValue<{ index?: string; id?: string } | null>(tab.id, "esHit");
    if (hit?.id) ui.highlightedDocument = { index: hit.index, id: hit.id };
    return ui;
  }
  if (kind === "mongo") {
    const ui: Record<string, unknown> = { view: "documents browser", collection: tab.object };
    if (tab.mongoFilter?.trim()) ui.filter = cut(tab.mongoFilter, 1000);
    if (tab.mongoProjection?.trim()) ui.projection = cut(tab.mongoProjection);
    if (tab.mongoSort?.trim()) ui.sort = cut(tab.mongoSort);
    return ui;
  }
  if (kind === "redis" && tab.view !== "cli") {
    const ui: Record<string, unknown> = { view: "key browser", pattern: cut(tab.redisPattern ?? "*") };
    if (tab.redisType) ui.type = tab.redisType;
    ui.selectedKey = tabValue<string | null>(tab.id, "rk.sel") ?? null;
    return ui;
  }
  return { view: "query editor" };
}

/** The context object of "agent.send" for a tab. */
export function tabContext(tab: Tab, env: EnvNode | null, conn: ConnNode | null, draft: AgentDraft): Record<string, unknown> {
  const kind = conn?.kind ?? "";
  const object = contextObject(tab, kind);
  const ctx: Record<string, unknown> = { envId: tab.envId, connId: tab.connId, db: tab.db, object };
  if (draft.useEditor && tab.editor.trim()) ctx.editor = tab.editor;
  if (draft.useEditor) {
    const sel = tabValue<string>(tab.id, "sel");
    if (sel) ctx.selection = sel;
  }
  ctx.lastError = draft.lastError ?? null;
  ctx.lastResult = draft.lastResult && aiPolicy(env) === "full" ? { columns: draft.lastResult.columns, rows: draft.lastResult.rows } : null;
  ctx.ui = uiOf(tab, kind, object);
  return ctx;
}
