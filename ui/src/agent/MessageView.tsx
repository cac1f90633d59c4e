// One conversation as drawn: user bubbles, the block of thinking steps and tool rows, the
// answer in the Markdown dialect, proposal cards, charts and file cards, errors and the typing
// indicator. Used by the agent panel and the Ask screen.

import { memo, useEffect, useState, type KeyboardEvent } from "react";
import { rpcCall, toCallError, pageMode } from "../client";
import { formatBytes } from "../i18n/format";
import { localized } from "../i18n/lang";
import { Button, copyWithToast, Icon, Spinner, toast, useNow } from "../kit";
import { appStore } from "../state/appStore";
import { findConn } from "../tabs/tree";
import { tabStore } from "../tabs/tabStore";
import { insertAndRun, insertStatement } from "../runs/statementRun";
import { WidgetCard, openStatementTab, type WidgetPart } from "./charts/WidgetCard";
import { DataTable } from "./charts/Charts";
import type { AssistantMessage, ChatMessage, MessagePart, SentAttachment, UserMessage } from "./conversation";
import { Markdown } from "./markdown";
import { cutOutput, elapsedText, inputSummary, shellCommand, splitMessage, statementOf, toolLabel, toolTable } from "./messageParts";

type ToolPart = Extract<MessagePart, { type: "tool" }>;

export function AttachmentChip({ a, onRemove }: { a: SentAttachment; onRemove?: () => void }) {
  const badge = a.kind === "pdf" ? "PDF" : a.kind === "sheet" ? "XLS" : null;
  return (
    <span className="att-chip" title={a.name}>
      {a.thumb ? <img src={a.thumb} alt="" className="att-thumb" /> : badge ? <span className="att-badge">{badge}</span> : <Icon name="file" size={14} />}
      <span className="att-name">{a.name}</span>
      <span className="att-size">{formatBytes(a.size)}</span>
      {onRemove ? (
        <button type="button" className="att-remove" aria-label={localized("移除", "Remove")} title={localized("移除", "Remove")} onClick={onRemove}>
          <Icon name="close" size={12} />
        </button>
      ) : null}
    </span>
  );
}

function UserBubble({ m }: { m: UserMessage }) {
  return (
    <div className="msg user">
      {m.notice ? <div className="msg-notice"><Icon name="info" size={13} /> {m.notice}</div> : null}
      {m.attachments?.length ? <div className="att-row">{m.attachments.map((a, i) => <AttachmentChip key={i} a={a} />)}</div> : null}
      {m.text ? <div className="bubble">{m.text}</div> : null}
    </div>
  );
}

function ToolRow({ p }: { p: ToolPart }) {
  const [open, setOpen] = useState(false);
  const summary = inputSummary(p.input);
  const right = p.running ? localized("运行中…", "Running…") : [p.summary, p.elapsedMs !== undefined ? `${p.elapsedMs} ms` : ""].filter(Boolean).join(" · ");
  const toggle = () => setOpen((o) => !o);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      toggle();
    }
  };
  const stmt = statementOf(p.input);
  const command = shellCommand(p);
  const table = open ? toolTable(p) : null;
  return (
    <div className={open ? "tool-row open" : "tool-row"}>
      <div className="tool-line" role="button" tabIndex={0} aria-expanded={open} onClick={toggle} onKeyDown={onKey}>
        <span className="tool-mark">{p.running ? <Spinner loading /> : p.ok === false ? <Icon name="warn" size={13} /> : <Icon name="check" size={13} />}</span>
        <span className="tool-label">{toolLabel(p)}</span>
        <span className="tool-input" title={summary}>{summary}</span>
        <span className="tool-right">{right}</span>
      </div>
      {open ? (
        <div className="tool-detail">
          {stmt !== null ? <pre className="tool-stmt">{stmt}</pre> : command !== null ? <pre className="tool-stmt">{`$ ${command}`}</pre> : null}
          {table ? (
            <DataTable columns={table.columns} rows={table.rows} limit={50} />
          ) : (
            <>
              {stmt === null && command === null && p.input !== undefined && p.input !== null ? <pre className="tool-out">{cutOutput(p.input)}</pre> : null}
              {!p.running ? <pre className="tool-out">{cutOutput(p.output ?? p.summary ?? "")}</pre> : null}
            </>
          )}
        </div>
      ) : null}
    </div>
  );
}

function StepBlock({ steps, m, prev }: { steps: MessagePart[]; m: AssistantMessage; prev: ChatMessage | undefined }) {
  const running = !m.done;
  const [choice, setChoice] = useState<boolean | null>(null);
  const open = choice ?? running;
  const now = useNow(1000, running);
  const start = prev?.role === "user" ? Date.parse(prev.at) : NaN;
  const end = running ? now : Date.parse(m.at);
  const elapsed = Number.isFinite(start) && Number.isFinite(end) && end > start ? elapsedText(end - start) : null;
  const tools = steps.filter((s): s is ToolPart => s.type === "tool");
  const lastTool = tools[tools.length - 1];
  let head: string;
  if (running) {
    head = [localized("思考中", "Thinking"), elapsed, lastTool?.running ? `${toolLabel(lastTool)}…` : null].filter(Boolean).join(" · ");
  } else {
    const n = tools.length;
    head = localized("思考过程", "Thinking process") + (n > 0 ? localized(" · {n} 步", n === 1 ? " · {n} step" : " · {n} steps", { n }) : "") + (elapsed ? ` · ${elapsed}` : "");
  }
  return (
    <div className={open ? "steps open" : "steps"}>
      <button type="button" className="steps-head" aria-expanded={open} onClick={() => setChoice(!open)}>
        <Icon name={open ? "chevDown" : "next"} size={12} />
        <span>{head}</span>
      </button>
      {open ? (
        <div className="steps-body">
          {steps.map((s, i) =>
            s.type === "tool" ? <ToolRow key={i} p={s} /> : s.type === "thinking" ? <p key={i} className="step-thinking">{s.text}</p> : s.type === "text" ? <Markdown key={i} text={s.text} /> : null,
          )}
        </div>
      ) : null}
    </div>
  );
}

export type ProposalPlace = { kind: "tab"; tabId: string } | { kind: "ask" };

interface ProposalPart {
  statement?: string;
  explanation?: string;
  write?: boolean;
  estimate?: number | null;
  protected?: boolean;
  envName?: string;
  connId?: string;
  database?: string | null;
}

function rowsAffected(n: number): string {
  return localized(" · 预计影响 {n} 行", n === 1 ? " · about {n} row affected" : " · about {n} rows affected", { n });
}

function ProposalCard({ p, place }: { p: ProposalPart; place: ProposalPlace }) {
  const statement = p.statement ?? "";
  const env = p.envName ?? "";
  const tree = appStore.get().tree;
  const tabs = tabStore.use();
  if (place.kind === "ask") {
    const found = p.connId ? findConn(tree, p.connId) : null;
    const where = [found ? `${found.env.name} / ${found.conn.name}` : env, p.database].filter(Boolean).join(" · ");
    const open = () => openStatementTab({ connId: p.connId, database: p.database, statement });
    return (
      <div className={p.write ? "proposal write" : "proposal"}>
        <div className="proposal-head">
          {p.write ? <Icon name="warn" size={13} /> : <Icon name="database" size={13} />}
          <span>{(p.write ? localized("写操作", "Write") + (typeof p.estimate === "number" ? localized(" · 预计影响 {n} 行", " · about {n} rows", { n: p.estimate }) : "") : localized("建议的查询", "Suggested query")) + (where ? ` · ${where}` : "")}</span>
        </div>
        <pre className="proposal-stmt">{statement}</pre>
        {p.explanation ? <p className="proposal-why">{p.explanation}</p> : null}
        <div className="proposal-actions">
          <Button size="sm" variant={p.write ? "secondary" : "primary"} onClick={open}>{localized("在新标签打开", "Open in new tab")}</Button>
          <Button size="sm" variant="secondary" onClick={() => void copyWithToast(statement)}>{localized("复制", "Copy")}</Button>
        </div>
        {p.write ? <p className="proposal-note">{localized("在查询标签里运行，执行前会再确认{p}。", "Runs from a query tab after one more confirmation{p}.", { p: p.protected ? localized("（{env} 受保护，要输入环境名）", " ({env} is protected: type its name)", { env }) : "" })}</p> : null}
      </div>
    );
  }
  const tab = tabs.tabs.find((t) => t.id === place.tabId);
  const inEditor = !!tab && tab.editor.trim() === statement.trim();
  const access = p.connId ? findConn(tree, p.connId)?.conn.access ?? findConn(tree, p.connId)?.env.access : tab ? tree?.envs.find((e) => e.id === tab.envId)?.access : undefined;
  const canWrite = access === "write";
  return (
    <div className={p.write ? "proposal write" : "proposal"}>
      <div className="proposal-head">
        {p.write ? <Icon name="warn" size={13} /> : null}
        <span>
          {p.write
            ? localized("写操作", "Write") + (typeof p.estimate === "number" ? rowsAffected(p.estimate) : "") + (p.protected ? localized(" · {env} 受保护", " · {env} is protected", { env }) : "")
            : localized("提议的查询 · 只读", "Proposed query · read-only")}
        </span>
      </div>
      <pre className="proposal-stmt">{statement}</pre>
      {p.explanation ? <p className="proposal-why">{p.explanation}</p> : null}
      <div className="proposal-actions">
        <Button size="sm" variant="secondary" disabled={inEditor} onClick={() => insertStatement(place.tabId, statement)}>
          {inEditor ? localized("已在编辑器中", "In editor") : localized("插入编辑器", "Insert into editor")}
        </Button>
        {p.write ? (
          <Button size="sm" variant="danger" disabled={!canWrite} title={canWrite ? undefined : localized("你在 {env} 只有只读权限", "You have read-only access to {env}", { env })} onClick={() => insertAndRun(place.tabId, statement)}>
            {localized("运行…", "Run…")}
          </Button>
        ) : (
          <Button size="sm" onClick={() => insertAndRun(place.tabId, statement)}>{localized("运行", "Run")}</Button>
        )}
        <Button size="sm" variant="ghost" onClick={() => void copyWithToast(statement)}>{localized("复制", "Copy")}</Button>
      </div>
      {p.write ? (
        <p className="proposal-note">
          {!canWrite
            ? localized("你在 {env} 只有只读权限，不能执行。", "You have read-only access to {env}, so this can't run.", { env })
            : localized("运行时切换到读写账号；", "Runs with the read-write account. ") +
              (p.protected ? localized("{env} 受保护，需要输入 {env} 确认。", "{env} is protected: type {env} to confirm.", { env }) : localized("执行前会再确认一次。", "You'll confirm once more before it runs."))}
        </p>
      ) : null}
    </div>
  );
}

const FILE_BADGES: Record<string, string> = { xlsx: "XLS", xlsm: "XLS", xls: "XLS", csv: "CSV", tsv: "CSV", pdf: "PDF", json: "JSON", jsonl: "JSON", ndjson: "JSON", zip: "ZIP" };

export function fileBadge(name: string): string | null {
  const dot = name.lastIndexOf(".");
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
  if (FILE_BADGES[ext]) return FILE_BADGES[ext];
  if (["docx", "pptx", "md", "txt", "sql", "html"].includes(ext)) return ext.toUpperCase().slice(0, 4);
  return null;
}

function FileCard({ p, keyId }: { p: { name?: string; mime?: string; size?: number; path?: string }; keyId: string }) {
  const name = p.name ?? "";
  const path = p.path ?? "";
  const [preview, setPreview] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const image = (p.mime ?? "").startsWith("image/");
  useEffect(() => {
    if (!image) return;
    rpcCall<{ dataUrl?: string }>("agent.file", { tabId: keyId, path, action: "read" })
      .then((r) => setPreview(typeof r?.dataUrl === "string" && r.dataUrl.startsWith("data:image/") ? r.dataUrl : null))
      .catch(() => undefined);
  }, [image, keyId, path]);
  const act = async (action: string) => {
    try {
      const r = await rpcCall<{ saved?: string }>("agent.file", { tabId: keyId, path, action });
      if (action === "save" && r?.saved) setSaved(r.saved);
    } catch (e) {
      toast("error", toCallError(e).message);
    }
  };
  const mac = (appStore.get().app?.platform ?? "").includes("mac");
  const badge = fileBadge(name);
  return (
    <div className="file-card">
      {preview ? <img src={preview} alt={name} className="file-preview" onClick={() => void act("open")} /> : badge ? <span className="att-badge">{badge}</span> : <Icon name="file" size={18} />}
      <div className="file-main">
        <button type="button" className="file-name" title={localized("用默认应用打开", "Open with its app")} onClick={() => void act("open")}>{name}</button>
        <span className="file-meta">{formatBytes(p.size ?? 0) + (path.startsWith("outputs/") ? "" : ` · ${path}`)}</span>
        {saved ? <span className="file-meta">{localized("已保存到 {p}", "Saved to {p}", { p: saved })}</span> : null}
      </div>
      <div className="file-actions">
        {!pageMode.isRemote ? <Button size="sm" variant="ghost" onClick={() => void act("reveal")}>{mac ? localized("在 Finder 中显示", "Show in Finder") : localized("在文件夹中显示", "Show in folder")}</Button> : null}
        <Button size="sm" variant="ghost" onClick={() => void act("save")}>{localized("另存为…", "Save as…")}</Button>
      </div>
    </div>
  );
}

function ResultPart({ p, place, keyId }: { p: MessagePart; place: ProposalPlace; keyId: string }) {
  if (p.type === "text") return <Markdown text={p.text} />;
  if (p.type === "widget") return <WidgetCard part={p as unknown as WidgetPart} />;
  if (p.type === "proposal") return <ProposalCard p={p as ProposalPart} place={place} />;
  if (p.type === "file") return <FileCard p={p as { name?: string }} keyId={keyId} />;
  return null;
}

const AssistantView = memo(function AssistantView({ m, prev, place, keyId }: { m: AssistantMessage; prev: ChatMessage | undefined; place: ProposalPlace; keyId: string }) {
  const { steps, result } = splitMessage(m.parts);
  return (
    <div className="msg assistant">
      {steps.length ? <StepBlock steps={steps} m={m} prev={prev} /> : null}
      {result.map((p, i) => <ResultPart key={i} p={p} place={place} keyId={keyId} />)}
      {m.error ? <div className="msg-error"><Icon name="warn" size={13} /> {m.error}</div> : null}
    </div>
  );
});

export function Typing() {
  return (
    <div className="typing" aria-label={localized("正在回答", "Answering")}>
      <i />
      <i />
      <i />
    </div>
  );
}

/** Whether the typing dots show under the thread. */
export function showTyping(list: ChatMessage[], busy: boolean, thinking: boolean): boolean {
  const last = list[list.length - 1];
  const lastAssistant = [...list].reverse().find((m) => m.role === "assistant") as AssistantMessage | undefined;
  if (busy && (!last || last.role === "user" || (last.role === "assistant" && !last.parts.length))) return true;
  return thinking && !!lastAssistant && !lastAssistant.parts.length;
}

export function Thread({ list, place, keyId, busy, thinking }: { list: ChatMessage[]; place: ProposalPlace; keyId: string; busy: boolean; thinking: boolean }) {
  return (
    <>
      {list.map((m, i) => (m.role === "user" ? <UserBubble key={m.id} m={m} /> : <AssistantView key={m.id} m={m} prev={list[i - 1]} place={place} keyId={keyId} />))}
      {showTyping(list, busy, thinking) ? <Typing /> : null}
    </>
  );
}
