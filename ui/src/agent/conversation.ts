// One agent conversation per key (a tab id, or an ask chat id): the messages, the busy and
// thinking flags, the composer draft and the waiting attachments, all kept as tab values. The
// "agent" core events are applied here, and sending, stopping, clearing and loading the history
// go through here for the panel and the Ask screen alike.

import { rpcCall, onCoreEvent, toCallError } from "../client";
import { localized } from "../i18n/lang";
import { appStore, setPrefs } from "../state/appStore";
import { raiseFocus } from "../tabs/signals";
import { isRecord, isText, readList } from "../client/shape";
import { smallStore } from "../state/smallStore";
import { setTabValue, tabValue } from "../tabs/tabValues";

export interface SentAttachment {
  name: string;
  kind: AttachmentKind;
  size: number;
  thumb: string | null;
}

export type AttachmentKind = "image" | "pdf" | "sheet" | "text";

export interface Attachment {
  id: string;
  name: string;
  size: number;
  kind: AttachmentKind;
  mime: string;
  data: string;
  thumb?: string;
}

export type MessagePart =
  | { type: "text"; text: string }
  | { type: "thinking"; text: string }
  | { type: "tool"; id: string; name: string; input: unknown; running: boolean; ok?: boolean; summary?: string; output?: unknown; elapsedMs?: number }
  | { type: "proposal" | "widget" | "file"; [key: string]: unknown };

export interface UserMessage {
  role: "user";
  id: string;
  text: string;
  at: string;
  attachments?: SentAttachment[];
  notice?: string;
}

export interface AssistantMessage {
  role: "assistant";
  id: string;
  at: string;
  parts: MessagePart[];
  done: boolean;
  error?: string;
}

export type ChatMessage = UserMessage | AssistantMessage;

export interface LastResult {
  columns: string[];
  rows: unknown[][];
  label: string;
}

export interface AgentDraft {
  text: string;
  useEditor: boolean;
  lastResult: LastResult | null;
  lastError: string | null;
}

export const EMPTY_DRAFT: AgentDraft = { text: "", useEditor: true, lastResult: null, lastError: null };

export const K_MESSAGES = "agent";
export const K_BUSY = "agentBusy";
export const K_THINKING = "agentThinking";
export const K_DRAFT = "agentDraft";
export const K_ATTACH = "attach";

export const messagesOf = (key: string) => {
  if (pendingText.has(key)) flushText();
  return tabValue<ChatMessage[]>(key, K_MESSAGES);
};
export const busyOf = (key: string) => tabValue<string | null>(key, K_BUSY) ?? null;

/** The conversation keys whose agent is running; the shell shows a busy mark while not empty. */
export const runningAgents = smallStore<ReadonlySet<string>>(new Set());

function markRunning(key: string, running: boolean): void {
  const old = runningAgents.get();
  if (old.has(key) === running) return;
  const next = new Set(old);
  if (running) next.add(key);
  else next.delete(key);
  runningAgents.set(next);
}

const nowIso = () => new Date().toISOString();

function setMessages(key: string, change: (list: ChatMessage[]) => ChatMessage[]): void {
  setTabValue<ChatMessage[]>(key, K_MESSAGES, (old) => change(old ?? []));
}

/** Finds (or appends) the assistant message `id` and changes it; a user message of that id stays. */
function updateAssistant(key: string, id: string, change: (m: AssistantMessage) => AssistantMessage): void {
  setMessages(key, (list) => {
    const at = list.findIndex((m) => m.id === id);
    if (at < 0) return [...list, change({ role: "assistant", id, at: nowIso(), parts: [], done: false })];
    const found = list[at];
    if (found.role !== "assistant") return list;
    const next = list.slice();
    next[at] = change(found);
    return next;
  });
}

function appendDelta(parts: MessagePart[], type: "text" | "thinking", delta: string): MessagePart[] {
  const last = parts[parts.length - 1];
  if (last && last.type === type) return [...parts.slice(0, -1), { type, text: (last as { text: string }).text + delta }];
  return [...parts, { type, text: delta }];
}

function endTools(parts: MessagePart[], failed: boolean): MessagePart[] {
  return parts.map((p) => (p.type === "tool" && p.running ? { ...p, running: false, ...(failed ? { ok: false } : {}) } : p));
}

type TitleHandler = (key: string, title: string) => void;
let titleHandler: TitleHandler | null = null;
/** Where "title" events go (the tab store renames tabs whose title is still automatic). */
export function setAgentTitleHandler(handler: TitleHandler | null): void {
  titleHandler = handler;
}

// Text deltas come in bursts of many small pieces; in a browser they are joined and applied once
// per frame, and every other event first applies the text that waits before it.
const pendingText = new Map<string, { id: string; delta: string }>();
let flushScheduled = false;

function flushText(): void {
  flushScheduled = false;
  const all = [...pendingText.entries()];
  pendingText.clear();
  for (const [key, { id, delta }] of all) updateAssistant(key, id, (m) => ({ ...m, parts: appendDelta(m.parts, "text", delta) }));
}

function queueText(key: string, id: string, delta: string): void {
  const waiting = pendingText.get(key);
  if (waiting && waiting.id !== id) flushText();
  const now = pendingText.get(key);
  pendingText.set(key, { id, delta: (now?.delta ?? "") + delta });
  if (typeof requestAnimationFrame === "undefined") {
    flushText();
    return;
  }
  if (!flushScheduled) {
    flushScheduled = true;
    requestAnimationFrame(flushText);
  }
}

/** Applies one "agent" core event to the conversation named by its tabId. */
export function applyAgentEvent(payload: unknown): void {
  if (typeof payload !== "object" || payload === null) return;
  const ev = payload as Record<string, unknown>;
  const key = typeof ev.tabId === "string" ? ev.tabId : null;
  const id = typeof ev.messageId === "string" ? ev.messageId : null;
  const type = ev.type;
  if (!key || typeof type !== "string") return;
  if (type !== "text" && pendingText.size) flushText();
  const known = ["text", "thinking", "tool_start", "tool_end", "proposal", "widget", "file", "title", "done", "error"];
  if (!known.includes(type)) return;
  markRunning(key, type !== "done" && type !== "error");
  if (type === "title") {
    if (typeof ev.title === "string" && titleHandler) titleHandler(key, ev.title);
    return;
  }
  if (!id) return;
  const delta = typeof ev.delta === "string" ? ev.delta : "";
  switch (type) {
    case "text":
      queueText(key, id, delta);
      return;
    case "thinking":
      setTabValue(key, K_THINKING, true);
      if (delta === "" || delta === "…") {
        updateAssistant(key, id, (m) => m);
        return;
      }
      updateAssistant(key, id, (m) => ({ ...m, parts: appendDelta(m.parts, "thinking", delta) }));
      return;
    case "tool_start":
      setTabValue(key, K_THINKING, false);
      updateAssistant(key, id, (m) => ({ ...m, parts: [...m.parts, { type: "tool", id: String(ev.id ?? ""), name: String(ev.name ?? ""), input: ev.input, running: true }] }));
      return;
    case "tool_end":
      updateAssistant(key, id, (m) => ({
        ...m,
        parts: m.parts.map((p) =>
          p.type === "tool" && p.id === ev.id
            ? { ...p, ok: ev.ok as boolean | undefined, summary: ev.summary as string | undefined, output: ev.output, elapsedMs: ev.elapsedMs as number | undefined, running: false }
            : p,
        ),
      }));
      return;
    case "proposal":
    case "widget":
    case "file": {
      // The core sends these whole, under "part"; a part without its own type takes the event's.
      const part = typeof ev.part === "object" && ev.part !== null ? (ev.part as Record<string, unknown>) : {};
      updateAssistant(key, id, (m) => ({ ...m, parts: [...m.parts, { ...part, type } as MessagePart] }));
      return;
    }
    case "done":
      setTabValue(key, K_THINKING, false);
      setTabValue(key, K_BUSY, null);
      updateAssistant(key, id, (m) => ({ ...m, done: true, at: nowIso(), parts: endTools(m.parts, false) }));
      return;
    case "error":
      setTabValue(key, K_THINKING, false);
      setTabValue(key, K_BUSY, null);
      updateAssistant(key, id, (m) => ({ ...m, done: true, error: typeof ev.message === "string" ? ev.message : "", parts: endTools(m.parts, true) }));
      return;
  }
}

let unsubscribe: (() => void) | null = null;
/** Subscribes the page once to the "agent" core event. */
export function startAgentEvents(): void {
  if (!unsubscribe) unsubscribe = onCoreEvent("agent", applyAgentEvent);
}

const loading = new Map<string, Promise<void>>();

function readPart(value: unknown): MessagePart | null {
  if (!isRecord(value) || !isText(value.type)) return null;
  if (value.type === "text" || value.type === "thinking") return isText(value.text) ? (value as MessagePart) : null;
  if (value.type === "tool") return isText(value.id) && isText(value.name) ? ({ ...value, running: value.running === true } as MessagePart) : null;
  return value.type === "proposal" || value.type === "widget" || value.type === "file" ? (value as MessagePart) : null;
}

const readSent = (value: unknown): SentAttachment | null =>
  isRecord(value) && isText(value.name) ? { name: value.name, kind: (isText(value.kind) ? value.kind : "text") as AttachmentKind, size: typeof value.size === "number" ? value.size : 0, thumb: isText(value.thumb) ? value.thumb : null } : null;

/** A stored message as the thread draws it; null for one that is neither a user's nor an answer. */
export function readMessage(value: unknown): ChatMessage | null {
  if (!isRecord(value) || !isText(value.id)) return null;
  const at = isText(value.at) ? value.at : "";
  if (value.role === "user")
    return { role: "user", id: value.id, at, text: isText(value.text) ? value.text : "", attachments: readList(value.attachments, readSent), ...(isText(value.notice) ? { notice: value.notice } : {}) };
  if (value.role === "assistant")
    return { role: "assistant", id: value.id, at, parts: readList(value.parts, readPart), done: value.done !== false, ...(isText(value.error) ? { error: value.error } : {}) };
  return null;
}

function readHistory(answer: unknown): ChatMessage[] {
  return readList(Array.isArray(answer) ? answer : isRecord(answer) ? answer.messages : [], readMessage);
}

/** Loads a conversation's history once; messages that arrived meanwhile stay after it. */
export function loadHistory(key: string): Promise<void> {
  if (messagesOf(key) !== undefined) return Promise.resolve();
  const running = loading.get(key);
  if (running) return running;
  const load = (async () => {
    try {
      const stored = readHistory(await rpcCall("agent.history", { tabId: key }));
      setTabValue<ChatMessage[] | undefined>(key, K_MESSAGES, (now) => {
        if (!now) return stored;
        const ids = new Set(now.map((m) => m.id));
        return [...stored.filter((m) => !ids.has(m.id)), ...now];
      });
    } catch {
      setTabValue<ChatMessage[] | undefined>(key, K_MESSAGES, (now) => now ?? []);
    } finally {
      loading.delete(key);
    }
  })();
  loading.set(key, load);
  return load;
}

export interface DomainData {
  team?: string;
  email?: string;
  expected?: unknown;
  account?: string;
  label?: string;
}

export interface SendRequest {
  key: string;
  text: string;
  context: Record<string, unknown>;
  attachments?: Attachment[];
  continueAnyway?: boolean;
}

type DomainHandler = (data: DomainData, resend: () => Promise<void>) => void;
let domainHandler: DomainHandler | null = null;
/** Who shows the dialog for a Claude account of another domain (the accounts screens). */
export function setDomainHandler(handler: DomainHandler | null): void {
  domainHandler = handler;
}

const userMessageId = (now: number) => `u${now.toString(36)}`;

/** Sends a question; returns false when nothing was sent (nothing to send, busy, not loaded). */
export async function sendMessage(req: SendRequest): Promise<boolean> {
  const text = req.text.trim();
  const attachments = req.attachments ?? [];
  const { key } = req;
  if ((!text && !attachments.length) || busyOf(key) !== null || !appStore.get().app) return false;
  await loadHistory(key);
  if (busyOf(key) !== null) return false;
  const now = Date.now();
  const userId = userMessageId(now);
  const user: UserMessage = { role: "user", id: userId, text, at: new Date(now).toISOString() };
  if (attachments.length) user.attachments = attachments.map((a) => ({ name: a.name, kind: a.kind, size: a.size, thumb: a.thumb ?? null }));
  setMessages(key, (list) => [...list, user]);
  setTabValue(key, K_BUSY, "pending");
  setTabValue(key, K_THINKING, true);
  // A turn may run long before its first event (a model that is slow to answer, or one that never
  // writes text): the busy mark goes on with the send, not with the first event.
  markRunning(key, true);
  const params: Record<string, unknown> = { tabId: key, text, context: req.context, model: appStore.get().app?.prefs.model ?? null };
  if (attachments.length) params.attachments = attachments.map((a) => ({ name: a.name, mime: a.mime, data: a.data, thumb: a.thumb ?? null }));
  if (req.continueAnyway) params.continueAnyway = true;
  try {
    const answer = (await rpcCall<{ messageId?: string; notice?: string | null }>("agent.send", params)) ?? {};
    const messageId = String(answer.messageId ?? "");
    if (answer.notice) setMessages(key, (list) => list.map((m) => (m.id === userId && m.role === "user" ? { ...m, notice: answer.notice! } : m)));
    if (busyOf(key) === "pending") setTabValue(key, K_BUSY, messageId);
    const existing = (messagesOf(key) ?? []).find((m) => m.id === messageId && m.role === "assistant") as AssistantMessage | undefined;
    if (existing?.done) {
      setTabValue(key, K_BUSY, null);
      setTabValue(key, K_THINKING, false);
    } else if (!existing && messageId) updateAssistant(key, messageId, (m) => m);
    return true;
  } catch (e) {
    setTabValue(key, K_BUSY, null);
    setTabValue(key, K_THINKING, false);
    markRunning(key, false);
    const error = toCallError(e);
    if (error.code === "claude_domain" && error.data && domainHandler) {
      setMessages(key, (list) => list.filter((m) => m.id !== userId));
      domainHandler(error.data as DomainData, async () => {
        await sendMessage({ ...req, continueAnyway: true });
      });
      return false;
    }
    const failed: AssistantMessage = { role: "assistant", id: `e${Date.now()}`, at: nowIso(), parts: [], done: true, error: error.message };
    setMessages(key, (list) => [...list, failed]);
    return true;
  }
}

/** Stops the running turn; the panel is idle at once, errors are ignored. */
export async function stopAgent(key: string): Promise<void> {
  setTabValue(key, K_BUSY, null);
  setTabValue(key, K_THINKING, false);
  markRunning(key, false);
  await rpcCall("agent.stop", { tabId: key }).catch(() => undefined);
}

/** Clears a conversation; a failure leaves it and is reported to the caller. */
export async function clearConversation(key: string): Promise<void> {
  await rpcCall("agent.clear", { tabId: key });
  setTabValue<ChatMessage[]>(key, K_MESSAGES, []);
}

export type ContextOf = (key: string, draft: AgentDraft) => Record<string, unknown> | null;
let contextOf: ContextOf | null = null;
/** How a tab's context is built (the panel knows the tab, its environment and connection). */
export function setContextBuilder(builder: ContextOf | null): void {
  contextOf = builder;
}

function openPanel(): void {
  const prefs = appStore.get().app?.prefs;
  if (prefs && !prefs.agentOpen) void setPrefs({ agentOpen: true }).catch(() => undefined);
}

/** "Fix with the agent" of a failed statement: opens the panel and asks about the error. */
export async function fixWithAgent(tabId: string, statement: string, message: string): Promise<void> {
  openPanel();
  const old = tabValue<AgentDraft>(tabId, K_DRAFT) ?? EMPTY_DRAFT;
  const draft: AgentDraft = { ...old, useEditor: true, lastError: fixError(statement, message) };
  setTabValue(tabId, K_DRAFT, draft);
  const context = contextOf ? contextOf(tabId, draft) : {};
  if (!context) return;
  await sendMessage({ key: tabId, text: fixQuestion(), context });
}

/** "Ask about this data" of a result: opens the panel with the rows as the draft's result. */
export function askAboutData(tabId: string, columns: string[], rows: unknown[][]): void {
  openPanel();
  setTabValue<AgentDraft>(tabId, K_DRAFT, (old) => ({ ...(old ?? EMPTY_DRAFT), lastResult: resultForAgent(columns, rows) }));
  raiseFocus("agent");
}

/** The question a failed statement asks the agent. */
export function fixQuestion(): string {
  return localized("这条语句报错了，帮我看看怎么修。", "This statement failed. Can you help me fix it?");
}

export function fixError(statement: string, message: string): string {
  return `${message}\n\n${localized("语句：", "Statement:")}\n${statement}`;
}

/** The draft's lastResult for "ask about this data": the first 50 rows. */
export function resultForAgent(columns: string[], rows: unknown[][]): LastResult {
  const first = rows.slice(0, 50);
  return { columns, rows: first, label: localized("结果前 {n} 行", "First {n} rows of the result", { n: first.length }) };
}

export function resetConversationsForTests(): void {
  loading.clear();
  pendingText.clear();
  runningAgents.set(new Set());
}
