// The mock's agent: conversations kept per key, "agent.send" streaming a scripted turn as
// "agent" events (chosen by words in the question: chart, write, fail, early, long), stop,
// clear, the Ask session list, the model list, Claude accounts and the widget re-run.

import { localized } from "../i18n/lang";
import type { Emit, Handler } from "./handlers";
import { fail, wait } from "./util";
import { currentWorkspace, world } from "./world";

type Part = Record<string, unknown> & { type: string };
interface Msg {
  role: "user" | "assistant";
  id: string;
  text?: string;
  at: string;
  parts?: Part[];
  done?: boolean;
  error?: string;
}

interface Chat {
  messages: Msg[];
  title: string;
  updatedAt: string;
  pinned: boolean;
  archived: boolean;
  running: boolean;
  stop: (() => void) | null;
}

const chats = new Map<string, Chat>();
let seq = 1;
/** Delay between streamed events; tests set it to 0. */
export const agentMock = { stepMs: stepFromAddress() };

function stepFromAddress(): number {
  const raw = typeof location === "undefined" ? null : new URLSearchParams(location.search).get("agentstep");
  const n = raw === null ? NaN : Number(raw);
  return Number.isFinite(n) && n >= 0 ? n : 35;
}

function chatOf(key: string): Chat {
  let chat = chats.get(key);
  if (!chat) chats.set(key, (chat = { messages: [], title: "", updatedAt: new Date().toISOString(), pinned: false, archived: false, running: false, stop: null }));
  return chat;
}

type Ev = Record<string, unknown> & { type: string };

const describeInput = (conn: string) => ({ connection: conn, table: "orders" });

function queryOutput() {
  return { results: [{ columns: ["day", "orders", "revenue"], rows: [["2026-12-10", 182, 12034.5], ["2026-12-11", 201, 13890], ["2026-12-12", 176, 11020.25]] }] };
}

function streamText(text: string, pieces: number): Ev[] {
  const size = Math.max(1, Math.ceil(text.length / pieces));
  const out: Ev[] = [];
  for (let i = 0; i < text.length; i += size) out.push({ type: "text", delta: text.slice(i, i + size) });
  return out;
}

function lineWidget(connId = "mysql-main-prod"): Part {
  const rows = Array.from({ length: 14 }, (_, i) => [`2026-12-${String(i + 1).padStart(2, "0")}`, 150 + ((i * 37) % 60), 9000 + ((i * 911) % 4000)]);
  return {
    type: "widget",
    widget: { type: "line", title: "Paid orders per day", subtitle: "Last 14 days", x: "day", y: ["orders"], format: { orders: "integer" } },
    data: { columns: ["day", "orders", "revenue"], rows, truncated: false },
    source: { connId, database: "shop", statement: "SELECT day, orders, revenue FROM daily_orders ORDER BY day", envName: "prod", connName: "orders-pg" },
  };
}

/** Orders as bars and revenue as a line: their scales differ, so they get a panel each. */
function comboWidget(connId: string): Part {
  const line = lineWidget(connId);
  return { ...line, widget: { type: "combo", title: "Orders and revenue", x: "day", y: ["orders", "revenue"], lines: ["revenue"] } };
}

function hbarWidget(): Part {
  const rows = Array.from({ length: 45 }, (_, i) => [`table_${String(i + 1).padStart(2, "0")}`, (45 - i) * 1_048_576]);
  return { type: "widget", widget: { type: "hbar", title: "Largest tables", x: "table", y: ["bytes"], format: { bytes: "bytes" } }, data: { columns: ["table", "bytes"], rows, truncated: false } };
}

function script(text: string, conn: string, connId: string): Ev[] {
  const q = text.toLowerCase();
  const thinking: Ev[] = [{ type: "thinking", delta: "…" }, { type: "thinking", delta: "Looking at the structure first." }];
  const describe: Ev[] = [
    { type: "tool_start", id: "t1", name: "describe", input: describeInput(conn) },
    { type: "tool_end", id: "t1", name: "describe", ok: true, summary: "12 columns", output: { columns: 12 }, elapsedMs: 41 },
  ];
  if (q.includes("fail") || q.includes("失败")) return [...thinking, { type: "tool_start", id: "t1", name: "query", input: { statement: "SELECT * FROM missing" } }, { type: "error", message: "relation \"missing\" does not exist" }];
  if (q.includes("long") || q.includes("长")) {
    const para = "The orders table grows by about two hundred rows a day; **revenue** follows the same curve. ";
    let body = "";
    while (body.length < 200_000) body += `${para}\n\n| day | orders |\n|---|---:|\n| 12-10 | 182 |\n\n`;
    return [...describe, ...streamText(body.slice(0, 200_000), 2000)];
  }
  const query: Ev[] = [
    { type: "tool_start", id: "t2", name: "query", input: { statement: "SELECT day, count(*) AS orders, sum(amount) AS revenue FROM orders GROUP BY day ORDER BY day" } },
    { type: "tool_end", id: "t2", name: "query", ok: true, summary: "3 rows", output: queryOutput(), elapsedMs: 87 },
  ];
  if (q.includes("chart") || q.includes("图")) {
    return [
      ...thinking,
      ...describe,
      ...query,
      { type: "tool_start", id: "t3", name: "visualize", input: { title: "Paid orders per day" } },
      { type: "widget", part: lineWidget(connId) },
      { type: "tool_end", id: "t3", name: "visualize", ok: true, summary: "line chart", output: "ok", elapsedMs: 3 },
      { type: "tool_start", id: "t4", name: "visualize", input: { title: "Largest tables" } },
      { type: "widget", part: hbarWidget() },
      { type: "tool_end", id: "t4", name: "visualize", ok: true, summary: "hbar chart", output: "ok", elapsedMs: 2 },
      { type: "tool_start", id: "t5", name: "visualize", input: { title: "Orders and revenue" } },
      { type: "widget", part: comboWidget(connId) },
      { type: "tool_end", id: "t5", name: "visualize", ok: true, summary: "combo chart", output: "ok", elapsedMs: 2 },
      ...streamText("Orders held steady at **about 180 a day**; the `orders` table is the largest.", 8),
    ];
  }
  if (q.includes("write") || q.includes("update") || q.includes("改")) {
    return [
      ...thinking,
      ...describe,
      { type: "tool_start", id: "t5", name: "propose_query", input: { statement: "UPDATE orders SET status = 'paid' WHERE id = 42" } },
      { type: "proposal", part: { type: "proposal", statement: "UPDATE orders SET status = 'paid' WHERE id = 42", explanation: "Marks order 42 as paid.", write: true, estimate: 1, protected: true, envName: "prod", connId, database: "shop" } },
      { type: "tool_end", id: "t5", name: "propose_query", ok: true, summary: "proposed", output: "ok", elapsedMs: 1 },
      ...streamText("Here is the statement. It changes **one row**; run it when you are ready.", 6),
    ];
  }
  return [
    ...thinking,
    ...describe,
    { type: "text", delta: "The table has the columns I need. " },
    ...query,
    ...streamText("Orders per day for the last three days:\n\n| day | orders | revenue |\n|---|---:|---:|\n| 12-10 | 182 | 12,034.5 |\n| 12-11 | 201 | 13,890 |\n| 12-12 | 176 | 11,020.25 |\n\nA link like [docs](https://example.com) and <b>tags</b> stay as text.", 10),
    { type: "proposal", part: { type: "proposal", statement: "SELECT day, count(*) AS orders\nFROM orders\nGROUP BY day\nORDER BY day;", explanation: "Counts orders per day.", write: false, estimate: null, protected: false, envName: "prod", connId, database: "shop" } },
  ];
}

function record(chat: Chat, id: string, ev: Ev): void {
  let m = chat.messages.find((x) => x.id === id);
  if (!m) chat.messages.push((m = { role: "assistant", id, at: new Date().toISOString(), parts: [], done: false }));
  const parts = m.parts!;
  const last = parts[parts.length - 1];
  if (ev.type === "text" || ev.type === "thinking") {
    const delta = String(ev.delta ?? "");
    if (ev.type === "thinking" && (delta === "" || delta === "…")) return;
    if (last?.type === ev.type) last.text = String(last.text) + delta;
    else parts.push({ type: ev.type, text: delta });
  } else if (ev.type === "tool_start") parts.push({ type: "tool", id: ev.id, name: ev.name, input: ev.input, running: true });
  else if (ev.type === "tool_end") {
    const t = parts.find((p) => p.type === "tool" && p.id === ev.id);
    if (t) Object.assign(t, { ok: ev.ok, summary: ev.summary, output: ev.output, elapsedMs: ev.elapsedMs, running: false });
  } else if (ev.type === "proposal" || ev.type === "widget") parts.push(ev.part as Part);
  else if (ev.type === "done" || ev.type === "error") {
    m.done = true;
    m.at = new Date().toISOString();
    if (ev.type === "error") m.error = String(ev.message);
    for (const p of parts) if (p.type === "tool" && p.running) Object.assign(p, { running: false, ...(ev.type === "error" ? { ok: false } : {}) });
  }
}

function run(key: string, messageId: string, events: Ev[], emit: Emit, sync: boolean): void {
  const chat = chatOf(key);
  let stopped = false;
  chat.running = true;
  const send = (ev: Ev) => {
    record(chat, messageId, ev);
    emit("agent", { ...ev, tabId: key, messageId });
  };
  const finish = (ev: Ev) => {
    send(ev);
    chat.running = false;
    chat.stop = null;
    chat.updatedAt = new Date().toISOString();
  };
  const ending = events.some((e) => e.type === "error") ? [] : [{ type: "done", stopReason: "end_turn", usage: { input_tokens: 900, output_tokens: 120 } }];
  const all = [...events, ...ending];
  if (sync) {
    for (const ev of all) (ev.type === "done" || ev.type === "error" ? finish : send)(ev);
    return;
  }
  chat.stop = () => {
    stopped = true;
    finish({ type: "done", stopReason: "cancelled", usage: { input_tokens: 0, output_tokens: 0 } });
  };
  void (async () => {
    for (const ev of all) {
      await wait(agentMock.stepMs);
      if (stopped) return;
      (ev.type === "done" || ev.type === "error" ? finish : send)(ev);
    }
  })();
}

function connName(ctx: Record<string, unknown>): string {
  const id = ctx.connId;
  for (const env of currentWorkspace().envs) for (const c of env.connections) if (c.id === id) return c.name;
  return "orders-pg";
}

interface MockAccount {
  id: string;
  label: string;
  kind: string;
  loggedIn: boolean;
  email: string | null;
  plan: string | null;
  folder: string;
  configDir: string;
  spaceName?: string;
  warnings: string[];
}

let added: MockAccount[] = [];
const folderFor = (label: string) => `~/.claude-${label.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "account"}`;

function personalAccounts(loggedIn: boolean): MockAccount[] {
  return [
    { id: "usual", label: "Usual login", kind: "usual", loggedIn, email: loggedIn ? "me@example.com" : null, plan: loggedIn ? "Max" : null, folder: "~/.claude", configDir: "~/.claude", warnings: [] },
    ...added,
  ];
}

function teamAccounts(name: string): MockAccount[] {
  return [{ id: "acct_team", label: name, kind: "team", loggedIn: false, email: null, plan: null, folder: "~/.claude-acme", configDir: "~/.claude-acme", spaceName: name, warnings: [] }];
}

const seedAdded = (): MockAccount[] => [{ id: "acct_side", label: "Side project", kind: "added", loggedIn: false, email: null, plan: null, folder: "~/.claude-side-project", configDir: "~/.claude-side-project", warnings: [] }];
added = seedAdded();

function models() {
  const loggedIn = !world.scenario.noLogin && !world.scenario.noCli;
  // The core's own words.
  const reason = world.scenario.noCli ? localized("没有找到 Claude Code：先安装它", "Claude Code wasn't found: install it first") : loggedIn ? null : "Claude Code isn't signed in";
  const ws = currentWorkspace();
  const team = ws.kind === "team";
  const accounts = team ? teamAccounts(ws.name) : personalAccounts(loggedIn);
  return {
    claude: { installed: !world.scenario.noCli, loggedIn },
    claudeLabel: team ? ws.name : "Usual login",
    models: [["fable", "Fable"], ["opus", "Opus"], ["sonnet", "Sonnet"], ["haiku", "Haiku"]].map(([id, label]) => ({ id, label, kind: "claude", available: !reason, reason })),
    custom: customModels.map((m) => ({ ...m, label: m.name, kind: "custom", available: !!m.hasKey, reason: m.hasKey ? null : "No API key yet" })),
    accounts,
    account: accounts[0].id,
    space: { kind: team ? "team" : "personal", name: team ? ws.name : "Personal", workspaceId: ws.id },
  };
}

interface MockModel {
  id: string;
  name: string;
  baseUrl: string;
  model: string;
  runner: string;
  authEnv: string;
  tested: boolean;
  lastError: string | null;
  hasKey: boolean;
}

const seedModels = (): MockModel[] => [
  { id: "m_gateway", name: "Company gateway", baseUrl: "https://llm.acme.internal/anthropic", model: "claude-sonnet-5-5", runner: "direct", authEnv: "ANTHROPIC_AUTH_TOKEN", tested: true, lastError: null, hasKey: true },
  { id: "m_nokey", name: "Staging endpoint", baseUrl: "https://llm.staging.acme.internal/anthropic", model: "claude-haiku-5-5", runner: "claude", authEnv: "ANTHROPIC_AUTH_TOKEN", tested: false, lastError: null, hasKey: false },
];
let customModels: MockModel[] = seedModels();

const str = (v: unknown) => (typeof v === "string" ? v : "");

export const agentHandlers: Record<string, Handler> = {
  "agent.send": (params, { emit }) => {
    const key = str(params.tabId);
    const text = str(params.text);
    if (!key) fail("bad_request", "missing tabId");
    const chat = chatOf(key);
    if (chat.running) fail("busy", "The agent is still answering in this tab");
    if (text.toLowerCase().includes("domain") && !params.continueAnyway) {
      fail("claude_domain", "This Claude account is not the team's", { team: "Acme", email: "me@gmail.com", expected: ["acme.com"], account: "usual", label: "Usual login" });
    }
    const now = new Date().toISOString();
    chat.messages.push({ role: "user", id: `u${seq}`, text, at: now });
    if (!chat.title) {
      chat.title = text.slice(0, 40);
      if (!key.startsWith("ask:")) emit("agent", { type: "title", tabId: key, messageId: "", title: text.slice(0, 24) });
    }
    chat.updatedAt = now;
    const messageId = `m${Date.now().toString(36)}${seq++}`;
    const early = text.toLowerCase().includes("early");
    const ctx = (params.context ?? {}) as Record<string, unknown>;
    run(key, messageId, script(text, connName(ctx), str(ctx.connId) || "mysql-main-prod"), emit, early);
    const notice = Array.isArray(params.attachments) && params.attachments.length ? `${params.attachments.length} attachment(s) sent` : null;
    return { messageId, notice };
  },
  "agent.history": (params) => chatOf(str(params.tabId)).messages,
  "agent.stop": (params) => {
    chats.get(str(params.tabId))?.stop?.();
    return {};
  },
  "agent.clear": (params) => {
    const chat = chatOf(str(params.tabId));
    chat.stop?.();
    chat.messages = [];
    return {};
  },
  "agent.models": () => models(),
  "agent.file": (params) => {
    if (params.action === "read") return { dataUrl: null };
    if (params.action === "save") return { saved: `~/Downloads/${str(params.path).split("/").pop()}` };
    return {};
  },
  "widget.data": () => ({ columns: ["day", "orders", "revenue"], rows: (lineWidget().data as { rows: unknown[] }).rows, truncated: false }),
  "ask.list": (params) => {
    const q = str(params.q).toLowerCase();
    const prefix = `ask:${currentWorkspace().id}:`;
    return [...chats.entries()]
      .filter(([k, c]) => k.startsWith(prefix) && c.messages.length && (!q || c.title.toLowerCase().includes(q) || c.messages.some((m) => (m.text ?? "").toLowerCase().includes(q))))
      .sort((a, b) => b[1].updatedAt.localeCompare(a[1].updatedAt))
      .map(([id, c]) => ({ id, title: c.title, updatedAt: c.updatedAt, pinned: c.pinned, archived: c.archived, running: c.running, model: "Opus", modelRef: { kind: "claude", name: "opus" } }));
  },
  "ask.update": (params) => {
    const chat = chats.get(str(params.id));
    if (!chat) fail("not_found", "No such session");
    if (typeof params.pinned === "boolean") chat.pinned = params.pinned;
    if (typeof params.archived === "boolean") chat.archived = params.archived;
    if (typeof params.title === "string") chat.title = params.title.slice(0, 120);
    return {};
  },
  "ask.delete": (params) => {
    chats.delete(str(params.id));
    return {};
  },
  "models.save": (params) => {
    const m = (params.model ?? {}) as Partial<MockModel>;
    if (!m.name || !m.baseUrl || !m.model) fail("bad_request", "name, baseUrl and model are required");
    const old = customModels.find((x) => x.id === m.id);
    const hasKey = params.apiKey === null ? false : typeof params.apiKey === "string" ? true : old?.hasKey ?? false;
    const saved: MockModel = { id: old?.id ?? `m_${seq++}`, name: m.name!, baseUrl: m.baseUrl!, model: m.model!, runner: m.runner ?? "direct", authEnv: m.authEnv ?? "ANTHROPIC_AUTH_TOKEN", tested: !!m.tested, lastError: null, hasKey };
    customModels = old ? customModels.map((x) => (x.id === old.id ? saved : x)) : [...customModels, saved];
    return saved;
  },
  "models.test": async (params) => {
    await wait(agentMock.stepMs * 4);
    const key = str(params.apiKey);
    const entry = customModels.find((x) => x.id === params.id);
    const ok = key ? !key.includes("bad") : !!entry?.hasKey;
    const error = ok ? null : "401 invalid x-api-key";
    if (entry) Object.assign(entry, { tested: ok, lastError: error });
    return { ok, latencyMs: ok ? 412 : null, error };
  },
  "models.delete": (params) => {
    customModels = customModels.filter((x) => x.id !== params.id);
    return {};
  },
  "accounts.list": () => {
    const ws = currentWorkspace();
    const loggedIn = !world.scenario.noLogin && !world.scenario.noCli;
    return {
      spaces: [
        { key: "personal", kind: "personal", name: "Personal", current: ws.kind !== "team", workspaceId: "personal", accounts: personalAccounts(loggedIn) },
        ...world.workspaces.filter((w) => w.kind === "team").map((w) => ({ key: `team:${w.id}`, kind: "team", name: w.name, current: w.id === ws.id, workspaceId: w.id, accounts: teamAccounts(w.name) })),
      ],
      warnings: [],
      signedIn: world.account.signedIn,
    };
  },
  "accounts.add": (params) => {
    const label = str(params.label).trim().slice(0, 80);
    if (!label) fail("bad_request", "A name is needed");
    const folder = folderFor(label);
    const account: MockAccount = { id: `acct_${seq++}`, label, kind: "added", loggedIn: false, email: null, plan: null, folder, configDir: folder, warnings: [] };
    added.push(account);
    return account;
  },
  "accounts.rename": (params) => {
    const a = added.find((x) => x.id === params.account) ?? fail("not_found", "No such account");
    a.label = str(params.label).trim().slice(0, 80) || a.label;
    return {};
  },
  "accounts.remove": (params) => {
    added = added.filter((x) => x.id !== params.account);
    return { folderDeleted: params.deleteFolder === true };
  },
  "accounts.signIn": () => ({}),
  "accounts.status": async (params) => {
    await wait(10);
    return (models().accounts as MockAccount[]).find((a) => a.id === params.account) ?? fail("not_found", "No such account");
  },
  "accounts.signOut": () => ({}),
};

export function resetAgentMock(): void {
  chats.clear();
  customModels = seedModels();
  added = seedAdded();
}
