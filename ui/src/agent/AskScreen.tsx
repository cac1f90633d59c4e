// The full-screen agent: the workspace's sessions on the left (search, pin, archive, rename,
// delete) and one conversation with a large composer, keyed by ask chat ids.

import { useEffect, useMemo, useRef, useState } from "react";
import { onCoreEvent, rpcCall, toCallError } from "../client";
import { localized, useLanguage } from "../i18n/lang";
import { ConfirmationDialog, contextMenu, Icon, IconButton, shortcutLabel, Spinner, TextInput, toast, type MenuEntry } from "../kit";
import { setPrefs, useAppStore } from "../state/appStore";
import { navigation, settings } from "../state/navigation";
import type { EnvNode } from "../state/types";
import { setTabValue, useTabValue } from "../tabs/tabValues";
import { askPrefill, clearDraftChat, lastShownChat, onAskRefresh, refreshAskList, shownChat } from "./askState";
import { Composer, UnavailableLine, useStickToBottom } from "./Composer";
import { useDictation } from "../dictation/useDictation";
import { K_ATTACH, K_BUSY, K_MESSAGES, K_THINKING, loadHistory, sendMessage, stopAgent, type Attachment, type ChatMessage } from "./conversation";
import { Thread } from "./MessageView";
import { ModelButton } from "./ModelMenu";
import { choiceExists, currentChoice, modelList, readChoice, unavailableReason, type ModelChoice } from "./models";

export interface AskSession {
  id: string;
  title?: string;
  updatedAt?: string | null;
  pinned?: boolean;
  archived?: boolean;
  running?: boolean;
  model?: string;
  modelRef?: ModelChoice | null;
}

export type AskGroup = { name: "pinned" | "today" | "yesterday" | "earlier" | "archived"; rows: AskSession[] };

const dayStart = (t: number) => {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

/** Sessions grouped by pin, local day and archive, empty groups left out. */
export function groupSessions(rows: AskSession[], now = Date.now()): AskGroup[] {
  const today = dayStart(now);
  const yesterday = today - 86_400_000;
  const groups: AskGroup[] = [
    { name: "pinned", rows: [] },
    { name: "today", rows: [] },
    { name: "yesterday", rows: [] },
    { name: "earlier", rows: [] },
    { name: "archived", rows: [] },
  ];
  for (const r of rows) {
    const t = r.updatedAt ? Date.parse(r.updatedAt) : NaN;
    const g = r.archived ? 4 : r.pinned ? 0 : Number.isFinite(t) && t >= today ? 1 : Number.isFinite(t) && t >= yesterday ? 2 : 3;
    groups[g].rows.push(r);
  }
  return groups.filter((g) => g.rows.length);
}

export function sessionTime(updatedAt: string | null | undefined, now = Date.now()): string {
  const t = updatedAt ? Date.parse(updatedAt) : NaN;
  if (!Number.isFinite(t)) return "";
  const loc = localized("zh-CN", "en-GB");
  const time = new Date(t).toLocaleTimeString(loc, { hour: "2-digit", minute: "2-digit", hour12: false });
  const today = dayStart(now);
  if (t >= today) return time;
  if (t >= today - 86_400_000) return localized("昨天 {t}", "Yesterday {t}", { t: time });
  if (t >= today - 6 * 86_400_000) return `${new Date(t).toLocaleDateString(loc, { weekday: "short" })} ${time}`;
  return new Date(t).toLocaleDateString(loc, { month: "short", day: "numeric" });
}

const GROUP_NAMES: Record<AskGroup["name"], [string, string]> = {
  pinned: ["置顶", "Pinned"],
  today: ["今天", "Today"],
  yesterday: ["昨天", "Yesterday"],
  earlier: ["更早", "Earlier"],
  archived: ["已归档", "Archived"],
};

function usable(env: EnvNode): boolean {
  return env.access !== "none" && (env.aiPolicy ?? "full") !== "off";
}

async function update(params: Record<string, unknown>): Promise<void> {
  try {
    await rpcCall("ask.update", params);
    refreshAskList();
  } catch (e) {
    toast("error", toCallError(e).message);
  }
}

function openSession(s: AskSession): void {
  const list = modelList.get();
  const ref = s.modelRef ? readChoice(s.modelRef) : null;
  if (ref && list && JSON.stringify(ref) !== JSON.stringify(currentChoice()) && choiceExists(list, ref)) void setPrefs({ model: ref }).catch(() => undefined);
  navigation.set((old) => ({ ...old, screen: { name: "ask", chat: s.id } }));
}

function startNewSession(): void {
  clearDraftChat();
  navigation.set((old) => ({ ...old, screen: { name: "ask", chat: null } }));
}

/** The session list of the Ask screen, shown in the sidebar's Agent section. */
export function AskSessions() {
  const { tree } = useAppStore();
  const nav = navigation.use();
  const workspaceId = tree?.workspace?.id ?? "personal";
  const routeChat = nav.screen.name === "ask" ? nav.screen.chat ?? null : null;
  const current = routeChat && routeChat.startsWith(`ask:${workspaceId}:`) ? routeChat : null;
  return <SessionList current={current} workspaceName={tree?.workspace?.name ?? ""} onOpen={openSession} onNew={startNewSession} />;
}

function SessionList({ current, workspaceName, onOpen, onNew }: { current: string | null; workspaceName: string; onOpen: (s: AskSession) => void; onNew: () => void }) {
  const [rows, setRows] = useState<AskSession[]>([]);
  const [q, setQ] = useState("");
  const [showArchived, setShowArchived] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<AskSession | null>(null);
  const { tree } = useAppStore();
  const ws = tree?.workspace?.id;
  const seq = useRef(0);
  const load = () => {
    const mine = ++seq.current;
    const text = q.trim();
    rpcCall<AskSession[]>("ask.list", text ? { q: text } : {})
      .then((r) => mine === seq.current && setRows(Array.isArray(r) ? r : []))
      .catch(() => mine === seq.current && setRows([]));
  };
  useEffect(() => {
    if (!q.trim()) {
      load();
      return;
    }
    const timer = setTimeout(load, 220);
    return () => clearTimeout(timer);
  }, [q, ws]);
  useEffect(() => {
    const offRefresh = onAskRefresh(load);
    const offEvent = onCoreEvent("agent", (p) => {
      const ev = p as { type?: string; tabId?: string };
      if ((ev.type === "done" || ev.type === "error") && ev.tabId?.startsWith("ask:")) load();
    });
    return () => {
      offRefresh();
      offEvent();
    };
  });
  const groups = groupSessions(rows);
  const menu = (s: AskSession, anchor: HTMLElement | { x: number; y: number }) => {
    const entries: MenuEntry[] = [
      { label: localized("重命名", "Rename"), kbd: localized("双击", "Double-click"), action: () => setRenaming(s.id) },
      { label: s.pinned ? localized("取消置顶", "Unpin") : localized("置顶", "Pin to top"), action: () => void update({ id: s.id, pinned: !s.pinned }) },
      { label: s.archived ? localized("取消归档", "Unarchive") : localized("归档", "Archive"), action: () => void update({ id: s.id, archived: !s.archived }) },
      { kind: "sep" },
      { label: localized("删除…", "Delete…"), danger: true, action: () => setDeleting(s) },
    ];
    contextMenu(anchor, entries);
  };
  const row = (s: AskSession) => (
    <div key={s.id} className={s.id === current ? "ask-row on" : "ask-row"} onContextMenu={(e) => (e.preventDefault(), menu(s, { x: e.clientX, y: e.clientY }))}>
      {renaming === s.id ? (
        <RenameField session={s} onDone={() => setRenaming(null)} />
      ) : (
        <button type="button" className="ask-row-main" onClick={() => onOpen(s)} onDoubleClick={() => setRenaming(s.id)}>
          <span className="ask-row-mark">{s.running ? <Spinner loading /> : s.pinned ? <Icon name="pin" size={12} /> : <i className="ask-dot" />}</span>
          <span className="ask-row-text">
            <span className="ask-row-title">{s.title || localized("新对话", "New session")}</span>
            <span className="ask-row-sub">{[sessionTime(s.updatedAt), s.model].filter(Boolean).join(" · ")}</span>
          </span>
        </button>
      )}
      <IconButton icon="more" size="sm" label={localized("更多", "More")} onClick={(e) => menu(s, e.currentTarget)} />
    </div>
  );
  return (
    <aside className="ask-side">
      <div className="ask-side-head">
        <span className="ask-side-title">{`${workspaceName} · ${localized("Agent 对话", "Agent sessions")}`}</span>
        <IconButton
          icon="sidebar"
          size="sm"
          label={localized("隐藏侧栏（{k}）", "Hide the sidebar ({k})", { k: shortcutLabel({ key: "b" }) })}
          onClick={() => void setPrefs({ sidebarCollapsed: true }).catch(() => undefined)}
        />
      </div>
      <TextInput
        value={q}
        onChange={setQ}
        placeholder={localized("搜索对话…", "Search sessions…")}
        aria-label={localized("搜索对话", "Search sessions")}
        onKeyDown={(e) => {
          if (e.key === "Escape" && q) {
            e.preventDefault();
            e.stopPropagation();
            setQ("");
          }
        }}
      />
      <div className="ask-list">
        <button type="button" className={current === null ? "ask-row new on" : "ask-row new"} onClick={onNew}>
          <Icon name="plus" size={13} /> {localized("新对话", "New session")}
        </button>
        {groups.map((g) => (
          <div key={g.name} className="ask-group">
            {g.name === "archived" ? (
              <button type="button" className="ask-group-head" onClick={() => setShowArchived((v) => !v)}>
                {`${localized(...GROUP_NAMES.archived)} (${g.rows.length})`}
              </button>
            ) : (
              <div className="ask-group-head">{localized(...GROUP_NAMES[g.name])}</div>
            )}
            {g.name !== "archived" || showArchived || q.trim() ? g.rows.map(row) : null}
          </div>
        ))}
        {!rows.length ? (
          <p className="ask-empty">{q.trim() ? localized("没有找到包含「{q}」的对话", "No session mentions \u201c{q}\u201d", { q: q.trim() }) : localized("还没有对话。问一个关于数据的问题试试。", "No sessions yet. Ask something about your data.")}</p>
        ) : null}
      </div>
      <p className="ask-foot">{localized("7 天没有动静的对话会自动归档（置顶的除外），再说一句就回来。", "Sessions idle for 7 days move to Archived (pinned ones stay); send a message to bring one back.")}</p>
      {deleting ? (
        <ConfirmationDialog
          title={localized("删除这个对话？", "Delete this session?")}
          sub={deleting.title}
          danger
          confirmLabel={localized("删除", "Delete")}
          onClose={() => setDeleting(null)}
          onConfirm={() => {
            const s = deleting;
            setDeleting(null);
            rpcCall("ask.delete", { id: s.id })
              .then(() => {
                if (s.id === current) onNew();
                refreshAskList();
              })
              .catch((e) => toast("error", toCallError(e).message));
          }}
        >
          <p>{localized("删除后找不回来。只是不想看到的话，可以归档。", "It can't be brought back. To just tidy it away, archive it instead.")}</p>
        </ConfirmationDialog>
      ) : null}
    </aside>
  );
}

function RenameField({ session, onDone }: { session: AskSession; onDone: () => void }) {
  const [text, setText] = useState(session.title ?? "");
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => ref.current?.select(), []);
  const save = () => {
    if (done.current) return;
    done.current = true;
    const t = text.trim();
    if (t && t !== session.title) void update({ id: session.id, title: t });
    onDone();
  };
  return (
    <input
      ref={ref}
      className="sui-input ask-rename"
      value={text}
      maxLength={120}
      autoFocus
      onChange={(e) => setText(e.target.value)}
      onBlur={save}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !e.nativeEvent.isComposing) save();
        if (e.key === "Escape") {
          done.current = true;
          onDone();
        }
      }}
    />
  );
}

const ASK_SUGGESTIONS: [string, string][] = [
  ["每个环境都有哪些库？各有多少张表？", "Which databases does each environment have, and how many tables?"],
  ["哪些表最大？", "Which tables are the largest?"],
  ["用户相关的数据都在哪些表里？", "Where does user-related data live?"],
  ["对比 test 和 prod 的表结构有什么不同", "How do the test and prod schemas differ?"],
];

function ScopeLine({ envs }: { envs: EnvNode[] }) {
  const visible = envs.filter((e) => e.access !== "none");
  if (!visible.length) return <p className="ask-scope">{localized("还没有任何环境：先在左边建一个环境和连接。", "No environments yet: create one with a connection on the left first.")}</p>;
  return (
    <p className="ask-scope">
      {localized("Agent 会自己找该查哪个库：", "The Agent works out which database to look in: ")}
      {visible.map((e, i) => {
        const p = e.aiPolicy ?? "full";
        const [zh, en, tz, te] =
          p === "full" ? ["（结构 + 数据）", " (schema + data)", "结构 + 数据", "Schema + data"] : p === "schema" ? ["（仅结构）", " (schema only)", "只看结构，不读数据", "Structure only, no data"] : ["（关闭）", " (off)", "AI 已关闭：看不到这个环境", "AI off: the Agent can\u2019t see this environment"];
        return (
          <span key={e.id} className={p === "off" ? "ask-env off" : "ask-env"} title={localized(tz, te)}>
            {i > 0 ? " · " : ""}
            {e.protected ? <Icon name="lock" size={11} /> : null}
            {e.name}
            {localized(zh, en)}
          </span>
        );
      })}
    </p>
  );
}

export function AskScreen() {
  useLanguage();
  const { app, tree } = useAppStore();
  const nav = navigation.use();
  const list = modelList.use();
  const workspaceId = tree?.workspace?.id ?? "personal";
  const routeChat = nav.screen.name === "ask" ? nav.screen.chat ?? null : null;
  const { key, draft } = useMemo(() => shownChat(routeChat, workspaceId), [routeChat, workspaceId]);
  const [messages] = useTabValue<ChatMessage[] | undefined>(key, K_MESSAGES, undefined);
  const [busyId] = useTabValue<string | null>(key, K_BUSY, null);
  const [thinking] = useTabValue<boolean>(key, K_THINKING, false);
  const [attach] = useTabValue<Attachment[]>(key, K_ATTACH, () => []);
  const [text, setText] = useState(() => {
    const p = askPrefill.get();
    askPrefill.set(null);
    return p ?? "";
  });
  const [focusSeq, setFocusSeq] = useState(1);
  const scroller = useStickToBottom([messages], key);
  const dictation = useDictation("ask", key, { disabled: !app, onText: setText });
  const busy = busyId !== null;
  const bad = unavailableReason(list, currentChoice());
  const envs = tree?.envs ?? [];
  const anyUsable = envs.some(usable);

  useEffect(() => {
    lastShownChat.set(draft ? null : key);
    scroller.stickNow();
    void loadHistory(key);
    setFocusSeq((n) => n + 1);
  }, [key]);
  const wasBusy = useRef(busy);
  useEffect(() => {
    if (wasBusy.current && !busy && messages?.length) refreshAskList();
    wasBusy.current = busy;
  }, [busy]);

  const send = (value: string) => {
    if ((!value.trim() && !attach.length) || busy || bad || !anyUsable || dictation.recording) return;
    scroller.stickNow();
    dictation.sent(value);
    if (draft) {
      navigation.set((old) => ({ ...old, screen: { name: "ask", chat: key } }));
      clearDraftChat();
    }
    const files = attach;
    setTabValue<Attachment[]>(key, K_ATTACH, []);
    setText("");
    void sendMessage({ key, text: value, context: {}, attachments: files }).finally(refreshAskList);
  };
  const hero = !messages || messages.length === 0;
  const composer = (
    <Composer
      keyId={key}
      text={text}
      onText={setText}
      onSend={() => send(text)}
      onStop={() => void stopAgent(key)}
      busy={busy}
      canSend={!bad && anyUsable && !!app}
      rows={hero ? 2 : 1}
      maxHeight={200}
      focusSeq={focusSeq}
      dictation={dictation}
      placeholder={dictation.recording ? localized("正在听…", "Listening…") : hero ? localized("比如：上周每天新增多少订单？哪几张表跟用户有关？", "e.g. How many orders came in each day last week? Which tables hold user data?") : localized("继续问…", "Ask a follow-up…")}
      bar={
        <>
          <ModelButton align="left" />
          <span className="ask-badge" title={localized("Agent 只跑只读查询；要改数据时它会给出语句，由你在查询标签里确认运行", "The Agent only runs read-only queries; for changes it hands you the statement to run in a query tab")}>
            {localized("只读", "Read-only")}
          </span>
        </>
      }
      hint={localized("可粘贴或拖入图片、PDF、Excel · ↵ 发送 · ⇧↵ 换行", "Paste or drop images, PDF, Excel · ↵ send · ⇧↵ new line")}
    />
  );
  return (
    <div className="ask">
      <div className="ask-main ask-col">
        <div className="ask-drag" />
        {hero ? (
          <div className="ask-hero">
            <h1>{localized("问问你的数据", "What can I find in your data?")}</h1>
            <ScopeLine envs={envs} />
            {composer}
            {bad ? <UnavailableLine reason={bad} onSettings={() => settings("claude-code")} /> : null}
            {anyUsable ? (
              <div className="suggestions">
                {ASK_SUGGESTIONS.map(([zh, en]) => (
                  <button key={en} type="button" className="suggestion" onClick={() => send(localized(zh, en))}>{localized(zh, en)}</button>
                ))}
              </div>
            ) : null}
          </div>
        ) : (
          <>
            <div className="thread ask-thread" ref={scroller.ref} onScroll={scroller.onScroll}>
              <Thread list={messages!} place={{ kind: "ask" }} keyId={key} busy={busy} thinking={thinking} />
            </div>
            <div className="ask-composer">
              {composer}
              {bad ? <UnavailableLine reason={bad} onSettings={() => settings("claude-code")} /> : null}
            </div>
          </>
        )}
      </div>
    </div>
  );
}
