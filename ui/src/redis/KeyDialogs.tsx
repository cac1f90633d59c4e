// The key browser's write dialogs: a new key of any type, a value edited as the smallest set of
// commands, and TTL or delete over every key of the current pattern. Each previews its command
// lines and hands them to the browser, which runs them as one write statement.

import { useEffect, useMemo, useRef, useState } from "react";
import { rpcCall } from "../client";
import { formatNumber } from "../i18n/format";
import { isEnglish, localized } from "../i18n/lang";
import { Button, Dialog, Field, Select, TextArea, TextInput } from "../kit";
import { auditOn } from "../state/appStore";
import type { ConnNode, EnvNode } from "../state/types";
import { scannedAfter, type ScanReply } from "./keyScan";
import {
  BULK_CAP,
  BULK_SCAN_COUNT,
  bulkCommands,
  editableText,
  editValueCommands,
  editVerb,
  KEY_TYPES,
  newKeyCommands,
  previewCommands,
  type KeyType,
  type KeyValue,
  type NewKeyDraft,
} from "./redisCommands";

export const readOnlyText = () => localized("只读权限：你在这个环境没有写入权限", "Read-only access: you can't write in this environment");

function Preview({ lines }: { lines: string[] }) {
  if (!lines.length) return null;
  return <pre className="rk-preview">{previewCommands(lines)}</pre>;
}

function Actions({ onClose, onRun, label, disabled, danger }: { onClose: () => void; onRun: () => void; label: string; disabled?: boolean; danger?: boolean }) {
  return (
    <div className="sui-dialog-actions">
      <Button variant="secondary" onClick={onClose}>
        {localized("取消", "Cancel")}
      </Button>
      <Button variant={danger ? "danger" : "primary"} primary onClick={onRun} disabled={disabled}>
        {label}
      </Button>
    </div>
  );
}

const protectedHint = (env: EnvNode, zh: string, en: string) => (env.protected ? localized(zh, en, { env: env.name }) : null);

const VALUE_PLACEHOLDERS: Record<KeyType, () => string> = {
  string: () => localized("JSON / 文本", "JSON / text"),
  hash: () => '{ "field": "value" }',
  list: () => '[ "a", "b" ]',
  set: () => '[ "member" ]',
  zset: () => localized('{ "member": 1 }   或   [["member", 1]]', '{ "member": 1 }   or   [["member", 1]]'),
  stream: () => '{ "field": "value" }',
};

export function NewKeyDialog({ env, conn, db, draft: initial, onClose, onSubmit }: { env: EnvNode; conn: ConnNode; db: string; draft: NewKeyDraft; onClose: () => void; onSubmit: (lines: string[], draft: NewKeyDraft) => void }) {
  const [draft, setDraft] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const built = useMemo(() => newKeyCommands(draft), [draft]);
  const patch = (p: Partial<NewKeyDraft>) => {
    setDraft((d) => ({ ...d, ...p }));
    setProblem(null);
  };
  const shownError = built.error && (built.field !== "value" || draft.value.trim()) && !(built.field === "key" && !draft.key) ? built.error : null;
  const save = async () => {
    if (!built.lines) return setProblem(built.error);
    setBusy(true);
    try {
      const found = await rpcCall<KeyValue>("redis.key", { connId: conn.id, db, key: draft.key, offset: 0, count: 1 }).catch((error: { code?: string }) => {
        if (error?.code === "not_found") return { type: "none" } as KeyValue;
        throw error;
      });
      if (found.type !== "none") return setProblem(localized("这个 key 已经存在：换个名字，或者去编辑它的值", "This key already exists: pick another name, or edit its value"));
      onSubmit(built.lines, draft);
    } catch (error) {
      setProblem(error instanceof Error ? error.message : String(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={localized("新增 key", "New key")}
      sub={`${env.name} › ${conn.name} › db ${db} · ${auditOn() ? localized("走读写账号，会记录进审计", "uses the read-write account, recorded in the audit log") : localized("走读写账号", "uses the read-write account")}`}
      size="wide"
      onClose={onClose}
      busy={busy}
      focusMode="field"
      error={problem}
      hint={protectedHint(env, "{env} 受保护：保存时输入 {env} 确认", "{env} is protected: type {env} to confirm when saving") ?? localized("走读写账号，会记录进审计", "Uses the read-write account; recorded in the audit log")}
      footer={<Actions onClose={onClose} onRun={() => void save()} label={localized("保存", "Save")} disabled={busy || !built.lines} />}
    >
      <div className="rk-form">
        <Field label={localized("类型", "Type")}>
          <Select value={draft.type} options={KEY_TYPES.map((t) => ({ value: t, label: t.toUpperCase() }))} onChange={(type) => patch({ type })} />
        </Field>
        <Field label="Key">
          <TextInput value={draft.key} onChange={(key) => patch({ key })} placeholder="session:" mono autoFocus />
        </Field>
        <Field label={draft.type === "stream" ? localized("第一条", "First entry") : localized("值", "Value")}>
          <TextArea value={draft.value} onChange={(value) => patch({ value })} rows={6} placeholder={VALUE_PLACEHOLDERS[draft.type]()} spellCheck={false} />
        </Field>
        <Field label="TTL" hint={localized("秒（也可以写 7d / 24h）· 留空 = 永久", "seconds (or 7d / 24h) · empty = no expiry")}>
          <TextInput value={draft.ttl} onChange={(ttl) => patch({ ttl })} placeholder="604800" mono />
        </Field>
        {shownError ? <div className="rk-problem" role="alert">{shownError}</div> : null}
        {built.lines ? <Preview lines={built.lines} /> : null}
      </div>
    </Dialog>
  );
}

export const EDIT_PAGE = 1000;
export const EDIT_MOST = 5000;

export type WholeValue = { ok: true; value: KeyValue } | { ok: false; tooLarge: number; unit: "items" | "bytes" };

/** The whole value in pages of 1000 items; refused past 5000 items or a cut-off string. */
export async function readWholeValue(connId: string, db: string, key: string): Promise<WholeValue> {
  const first = await rpcCall<KeyValue & { truncated?: boolean }>("redis.key", { connId, db, key, offset: 0, count: EDIT_PAGE });
  if (first.type === "string") return first.truncated ? { ok: false, tooLarge: first.total ?? 0, unit: "bytes" } : { ok: true, value: first };
  const total = first.total ?? 0;
  if (total > EDIT_MOST) return { ok: false, tooLarge: total, unit: "items" };
  const items = Array.isArray(first.value) ? [...first.value] : [];
  let page = items.length;
  while (page > 0 && items.length < total) {
    const more = await rpcCall<KeyValue>("redis.key", { connId, db, key, offset: items.length, count: EDIT_PAGE });
    const list = Array.isArray(more.value) ? more.value : [];
    items.push(...list);
    page = list.length;
  }
  return { ok: true, value: { ...first, value: items } };
}

export interface EditDraft {
  loaded: KeyValue;
  text: string;
}

function isJsonText(text: string): boolean {
  const t = text.trimStart();
  if (!t.startsWith("{") && !t.startsWith("[")) return false;
  try {
    JSON.parse(t);
    return true;
  } catch {
    return false;
  }
}

export function EditValueDialog({
  env,
  conn,
  db,
  keyName,
  draft: initial,
  major,
  onClose,
  onSubmit,
  onTooLarge,
}: {
  env: EnvNode;
  conn: ConnNode;
  db: string;
  keyName: string;
  draft: EditDraft | null;
  major: number | null;
  onClose: () => void;
  onSubmit: (lines: string[], draft: EditDraft) => void;
  onTooLarge: (n: number, unit: "items" | "bytes") => void;
}) {
  const [draft, setDraft] = useState<EditDraft | null>(initial);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (initial) return;
    let live = true;
    readWholeValue(conn.id, db, keyName).then(
      (whole) => {
        if (!live) return;
        if (!whole.ok) return onTooLarge(whole.tooLarge, whole.unit);
        setDraft({ loaded: whole.value, text: editableText(whole.value.type, whole.value.value) });
      },
      (e) => live && setError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  const type = draft?.loaded.type ?? "";
  const built = draft ? editValueCommands(type, keyName, draft.loaded.value, draft.text, major, draft.loaded.ttl) : null;
  const stream = type === "stream";
  const hint =
    type === "stream"
      ? localized("新条目的字段和值（ID 由服务器生成 *）。stream 的旧条目不能改，只能追加或删除。", "Fields and values of the new entry (the server generates the ID *). Existing stream entries can't be changed, only appended or deleted.")
      : type === "string"
        ? localized("整块替换，保留原来的 TTL。", "Replaces the whole value and keeps the existing TTL.")
        : type === "zset"
          ? localized('按 { "member": 分数 } 编辑；只发送有变化的成员。', 'Edit as { "member": score }; only changed members are sent.')
          : localized("只发送有变化的部分（按字段 / 序号 / 成员对比）。", "Only the changes are sent (compared by field / index / member).");
  const title = stream ? localized("追加条目", "Append entry") : localized("编辑值", "Edit value");
  return (
    <Dialog
      title={title}
      sub={
        <>
          {env.name} › {conn.name} · {type.toUpperCase()} <code className="rk-code">{keyName}</code>
          {type ? <> · {localized("保存 = {verb}，走读写账号", "Saving runs {verb} with the read-write account", { verb: editVerb(type) })}</> : null}
        </>
      }
      size="wide"
      onClose={onClose}
      error={error}
      hint={draft ? hint : undefined}
      footer={<Actions onClose={onClose} onRun={() => draft && built?.lines && onSubmit(built.lines, draft)} label={localized("保存", "Save")} disabled={!draft || !built?.lines} />}
    >
      {!draft ? (
        error ? null : <div className="rk-loading">{localized("读取完整的值…", "Loading the full value…")}</div>
      ) : (
        <div className="rk-form">
          {type === "string" && isJsonText(draft.text) ? (
            <div>
              <Button size="sm" variant="ghost" onClick={() => setDraft({ ...draft, text: JSON.stringify(JSON.parse(draft.text), null, 2) })}>
                {localized("格式化 JSON", "Format JSON")}
              </Button>
            </div>
          ) : null}
          <TextArea value={draft.text} onChange={(text) => setDraft({ ...draft, text })} rows={14} spellCheck={false} autoFocus />
          {built?.error ? <div className="rk-problem" role="alert">{built.error}</div> : null}
          {built?.lines ? <Preview lines={built.lines} /> : null}
        </div>
      )}
    </Dialog>
  );
}

export interface BulkState {
  mode: "ttl" | "del";
  pattern: string;
  type: string | null;
  keys: string[] | null;
  ttl: string;
  progress: { scanned: number; total: number | null; done: boolean; capped: boolean };
  error?: string | null;
}

export function newBulkState(mode: "ttl" | "del", pattern: string, type: string | null): BulkState {
  return { mode, pattern, type, keys: null, ttl: "", progress: { scanned: 0, total: null, done: false, capped: false }, error: null };
}

/** Gathers the keys of the pattern, 1000 a batch, stopping at 10,000. */
export async function collectKeys(call: (cursor: string) => Promise<ScanReply>, onProgress: (p: BulkState["progress"], keys: string[]) => void, alive: () => boolean): Promise<string[]> {
  const keys: string[] = [];
  let cursor = "0";
  let scanned = 0;
  let total: number | null = null;
  do {
    const reply = await call(cursor);
    if (!alive()) return keys;
    for (const k of reply.keys ?? []) keys.push(k.key);
    cursor = String(reply.cursor ?? "0");
    total = reply.total ?? total;
    scanned = scannedAfter(scanned, reply, total);
    const capped = keys.length >= BULK_CAP;
    if (capped) keys.length = BULK_CAP;
    onProgress({ scanned, total, done: cursor === "0" || capped, capped }, keys);
    if (capped) break;
  } while (cursor !== "0");
  return keys;
}

/** "{n} matching keys (scanned {m}); at most 10,000 per run". */
export function bulkSummary(count: number, scanned: number, capped: boolean): string {
  if (isEnglish()) return `${formatNumber(count)} matching ${count === 1 ? "key" : "keys"} (scanned ${formatNumber(scanned)})${capped ? `; at most ${BULK_CAP.toLocaleString("en-US")} per run` : ""}`;
  return `匹配 ${formatNumber(count)} 个 key（SCAN 了 ${formatNumber(scanned)} 个）${capped ? `，最多一次处理 ${BULK_CAP.toLocaleString("en-US")} 个` : ""}`;
}

export function bulkRunTitle(mode: "ttl" | "del", n: number): string {
  return mode === "del"
    ? localized("批量删除 {n} 个 key", n === 1 ? "Delete {n} key" : "Delete {n} keys", { n: formatNumber(n) })
    : localized("批量设置 {n} 个 key 的 TTL", n === 1 ? "Set TTL on {n} key" : "Set TTL on {n} keys", { n: formatNumber(n) });
}

export function BulkKeysDialog({ env, conn, db, state: initial, onClose, onSubmit }: { env: EnvNode; conn: ConnNode; db: string; state: BulkState; onClose: () => void; onSubmit: (lines: string[], state: BulkState) => void }) {
  const [state, setState] = useState(initial);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    if (!initial.keys) {
      collectKeys(
        (cursor) => rpcCall<ScanReply>("redis.scan", { connId: conn.id, db, cursor, pattern: initial.pattern, type: initial.type, count: BULK_SCAN_COUNT }),
        (progress, keys) => setState((s) => ({ ...s, progress, keys: progress.done ? [...keys] : null })),
        () => alive.current,
      ).catch((e) => alive.current && setState((s) => ({ ...s, error: e instanceof Error ? e.message : String(e) })));
    }
    return () => {
      alive.current = false;
    };
  }, []);
  const { mode, keys, progress } = state;
  const built = keys ? bulkCommands(mode, keys, state.ttl) : null;
  const del = mode === "del";
  const ratio = progress.total ? Math.min(1, progress.scanned / progress.total) : 0.05;
  const runLabel = del ? localized("删除 {n} 个", "Delete {n}", { n: formatNumber(keys?.length ?? 0) }) : localized("执行", "Run");
  return (
    <Dialog
      title={del ? localized("批量删除 key", "Delete keys in bulk") : localized("批量设置 TTL", "Set TTL in bulk")}
      sub={`${env.name} › ${conn.name} › db ${db} · ${localized("模式 {p}", "pattern {p}", { p: state.pattern })}`}
      tone={del ? "danger" : undefined}
      size="wide"
      onClose={onClose}
      error={state.error}
      hint={protectedHint(env, "{env} 受保护：执行时输入 {env} 确认", "{env} is protected: type {env} to confirm when running") ?? localized("执行前会再确认一次预估", "You'll confirm the estimate once more before it runs")}
      footer={<Actions onClose={onClose} danger={del} onRun={() => built?.lines && keys?.length && onSubmit(built.lines, state)} label={runLabel} disabled={!built?.lines || !keys?.length} />}
    >
      <div className="rk-form">
        {!keys ? (
          <div className="rk-progress">
            <div>{localized("正在扫描匹配的 key… 已扫描 {n} / {m}", "Scanning for matching keys… scanned {n} / {m}", { n: formatNumber(progress.scanned), m: progress.total === null ? "…" : formatNumber(progress.total) })}</div>
            <div className="rk-bar">
              <span style={{ width: `${Math.round(ratio * 100)}%` }} />
            </div>
          </div>
        ) : (
          <>
            <p className="rk-summary" data-testid="bulk-summary">
              {bulkSummary(keys.length, progress.scanned, progress.capped)}
            </p>
            {!del ? (
              <Field label="TTL" hint={localized("秒 / 7d / 24h · 留空 = 去掉过期时间", "seconds / 7d / 24h · empty = remove expiry")} error={built?.error ?? null}>
                <TextInput value={state.ttl} onChange={(ttl) => setState((s) => ({ ...s, ttl }))} placeholder="604800" mono autoFocus />
              </Field>
            ) : null}
            {built?.lines ? <Preview lines={built.lines} /> : null}
            <p className="rk-hint">
              {del ? localized("不可撤销；一条 key 一行 DEL，走读写账号。", "Can't be undone. One DEL per key with the read-write account.") : localized("一条 key 一行 EXPIRE（或 PERSIST），走读写账号。", "One EXPIRE (or PERSIST) per key with the read-write account.")}
              {auditOn() ? localized("整批会记录进审计。", " The whole batch is recorded in the audit log.") : null}
            </p>
          </>
        )}
      </div>
    </Dialog>
  );
}
