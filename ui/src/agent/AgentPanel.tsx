// The agent's place beside the query area: a panel or a drawer, with a rail button when folded.
// It holds the conversation of the active tab: head, thread, context chips and composer.

import { useEffect, useState } from "react";
import { toCallError } from "../client";
import { localized } from "../i18n/lang";
import { Icon, IconButton, shortcutLabel, toast } from "../kit";
import { appStore, setPrefs, useAppStore } from "../state/appStore";
import { navigation, settings } from "../state/navigation";
import type { ConnNode, EnvNode } from "../state/types";
import { focusSignal, takeFocus } from "../tabs/signals";
import { tabStore, useTabs, type Tab } from "../tabs/tabStore";
import { findConn } from "../tabs/tree";
import { setTabValue, useTabValue } from "../tabs/tabValues";
import { Composer, useStickToBottom } from "./Composer";
import { tabContext } from "./context";
import {
  clearConversation, EMPTY_DRAFT, setContextBuilder, K_ATTACH, K_BUSY, K_DRAFT, K_MESSAGES, K_THINKING, loadHistory, sendMessage, stopAgent,
  type AgentDraft, type Attachment, type ChatMessage,
} from "./conversation";
import { askPrefill } from "./askState";
import { Thread } from "./MessageView";
import { ModelButton } from "./ModelMenu";
import { currentChoice, modelList, unavailableReason } from "./models";
import { useResizableWidth } from "./resizable";
import { useDictation } from "../dictation/useDictation";
import { starterPlace, starterSuggestions } from "./starters";

setContextBuilder((key, draft) => {
  const tree = appStore.get().tree;
  const tab = tabStore.get().tabs.find((t) => t.id === key);
  const found = tab && tree ? findConn(tree, tab.connId) : null;
  // A tab whose environment has the agent off sends nothing.
  return tab && found && (found.env.aiPolicy ?? "full") !== "off" ? tabContext(tab, found.env, found.conn, draft) : null;
});

export const AGENT_WIDTH = { name: "ai-editor", initial: 352, min: 300, max: 760, side: "left" as const };

const hideKey = () => shortcutLabel({ key: "j" });

function lastQuestion(list: ChatMessage[] | undefined): string {
  const users = (list ?? []).filter((m) => m.role === "user");
  return users.length ? (users[users.length - 1] as { text: string }).text : "";
}

function continueInAgent(tab: Tab, env: EnvNode, conn: ConnNode, draft: AgentDraft, list: ChatMessage[] | undefined): void {
  const parts = [`${env.name}/${conn.name}`, conn.kind === "elastic" ? null : tab.db, tab.object].filter((p): p is string => !!p);
  const q = draft.text.trim() || lastQuestion(list);
  askPrefill.set(localized("关于 {w}：{q}", "About {w}: {q}", { w: parts.join(" · "), q }));
  navigation.set((old) => ({ ...old, screen: { name: "ask", chat: null } }));
}

function PanelBody({ tab, env, conn, drawer }: { tab: Tab; env: EnvNode; conn: ConnNode; drawer: boolean }) {
  const key = tab.id;
  const { app } = useAppStore();
  const [messages] = useTabValue<ChatMessage[] | undefined>(key, K_MESSAGES, undefined);
  const [busyId] = useTabValue<string | null>(key, K_BUSY, null);
  const [thinking] = useTabValue<boolean>(key, K_THINKING, false);
  const [draft, setDraft] = useTabValue<AgentDraft>(key, K_DRAFT, () => ({ ...EMPTY_DRAFT }));
  const [attach] = useTabValue<Attachment[]>(key, K_ATTACH, () => []);
  const list = modelList.use();
  const focus = focusSignal.use();
  const [focusSeq, setFocusSeq] = useState(0);
  const busy = busyId !== null;
  const policy = env.aiPolicy ?? "full";
  const bad = unavailableReason(list, currentChoice());
  const scroller = useStickToBottom([messages], key);
  const dictation = useDictation("ai-editor", key, { disabled: !app, onText: (text) => setDraft((d) => ({ ...d, text })) });

  useEffect(() => {
    void loadHistory(key);
  }, [key]);
  useEffect(() => {
    if (takeFocus("agent")) setFocusSeq((n) => n + 1);
  }, [focus.seq]);

  if (policy === "off") {
    return (
      <div className="agent-off">
        <strong>{localized("{env} 关闭了 Agent", "Agent is off in {env}", { env: env.name })}</strong>
        <p>
          {localized(
            "团队 Admin 把这个环境的 AI 策略设成了「关闭」：Agent 看不到这里的结构和数据，也不能帮你写语句。其他环境的标签不受影响。",
            "Your team Admin set this environment's AI policy to \u201cOff\u201d: the Agent can't see its structure or data, and can't write statements for you. Tabs in other environments aren't affected.",
          )}
        </p>
      </div>
    );
  }

  const send = (text: string) => {
    if (busy || bad || dictation.recording) return;
    if (!text.trim() && !attach.length) return;
    scroller.stickNow();
    dictation.sent(text);
    const context = tabContext(tab, env, conn, draft);
    const files = attach;
    setTabValue<Attachment[]>(key, K_ATTACH, []);
    setDraft((d) => ({ ...EMPTY_DRAFT, useEditor: d.useEditor }));
    void sendMessage({ key, text, context, attachments: files });
  };

  const empty = messages !== undefined && messages.length === 0 && !busy;
  const placeholder = dictation.recording
    ? localized("正在听…", "Listening…")
    : draft.lastResult
    ? localized("问问这批数据，比如：哪几天异常？", "Ask about this data, e.g. which days look off?")
    : localized("描述你想查什么，或者让我解释、修改编辑器里的语句…", "Describe what you want to find, or ask me to explain or change the statement in the editor…");
  const chips = (
    <>
      <span className="ctx-chip">{env.protected ? <Icon name="lock" size={11} /> : null}{env.name}</span>
      <span className="ctx-chip">{conn.name}</span>
      {conn.kind !== "elastic" && (tab.db || tab.object) ? <span className="ctx-chip">{[tab.db, tab.object].filter(Boolean).join(".")}</span> : null}
      {tab.editor.trim() ? (
        <button
          type="button"
          className={draft.useEditor ? "ctx-chip toggle on" : "ctx-chip toggle"}
          title={draft.useEditor ? localized("编辑器内容会带给 Agent（点一下不带）", "Editor contents go to the Agent (click to leave them out)") : localized("不带编辑器内容（点一下带上）", "Editor contents left out (click to include)")}
          onClick={() => setDraft((d) => ({ ...d, useEditor: !d.useEditor }))}
        >
          {localized("编辑器内容", "Editor contents")}
        </button>
      ) : null}
      {draft.lastResult ? (
        <span className="ctx-chip">
          {draft.lastResult.label}
          <button type="button" aria-label={localized("移除", "Remove")} onClick={() => setDraft((d) => ({ ...d, lastResult: null }))}><Icon name="close" size={10} /></button>
        </span>
      ) : null}
      {draft.lastError ? (
        <span className="ctx-chip bad">
          {localized("报错", "Error")}
          <button type="button" aria-label={localized("移除", "Remove")} onClick={() => setDraft((d) => ({ ...d, lastError: null }))}><Icon name="close" size={10} /></button>
        </span>
      ) : null}
      <span
        className="ctx-chip"
        title={policy === "full" ? localized("Agent 可以看结构，也能跑只读查询看数据", "The Agent can see the structure and run read-only queries to look at data") : localized("Agent 只能看结构，不能读数据", "The Agent can see the structure, not the data")}
      >
        {localized("AI：", "AI: ") + (policy === "full" ? localized("结构 + 数据", "Schema + data") : localized("仅结构", "Schema only"))}
      </span>
    </>
  );
  return (
    <>
      <div className="thread" ref={scroller.ref} onScroll={scroller.onScroll}>
        {messages === undefined ? <p className="agent-empty">{localized("载入对话…", "Loading conversation…")}</p> : null}
        {empty ? (
          <div className="agent-intro">
            <p className="agent-empty">
              {localized(
                "AI 编辑器围绕这个标签打开的表 / 索引 / 集合工作：知道库和编辑器内容，先看结构再写语句。读可以自己跑，写只会提议，由你点运行。要跨连接问，用左边的 Agent。",
                "The AI Editor works on what this tab has open — the table, index or collection — and knows the database and the editor. It checks the structure before writing a statement, runs reads itself and only proposes writes for you to run. For questions across connections, use the Agent on the left.",
              )}
            </p>
            <div className="suggestions">
              {starterSuggestions(starterPlace(tab, conn.kind, env.aiPolicy)).map((text) => (
                <button key={text} type="button" className="suggestion" onClick={() => send(text)}>{text}</button>
              ))}
            </div>
          </div>
        ) : null}
        {messages?.length ? <Thread list={messages} place={{ kind: "tab", tabId: key }} keyId={key} busy={busy} thinking={thinking} /> : null}
      </div>
      <Composer
        keyId={key}
        text={draft.text}
        onText={(text) => setDraft((d) => ({ ...d, text }))}
        onSend={() => send(draft.text)}
        onStop={() => void stopAgent(key)}
        busy={busy}
        canSend={!!app}
        placeholder={placeholder}
        // The drawer keeps the results their rows: its box grows to two lines and then scrolls.
        maxHeight={drawer ? 40 : 160}
        dictation={dictation}
        chips={chips}
        focusSeq={focusSeq}
        // Without a usable model nothing is sent; the bar says why instead of naming the keys.
        blocked={bad ? { reason: bad, onSettings: () => settings("claude-code") } : null}
        hint={bad ? null : localized("{mod}J 收起 · ↵ 发送 · ⇧↵ 换行", "{mod}J hide · ↵ send · ⇧↵ new line", { mod: hideKey().slice(0, -1) })}
      />
    </>
  );
}

export function AgentPanel({ drawer }: { drawer: boolean }) {
  const { tree } = useAppStore();
  const { tabs, activeId } = useTabs();
  const tab = tabs.find((t) => t.id === activeId) ?? null;
  const found = tab && tree ? findConn(tree, tab.connId) : null;
  const { width, handle } = useResizableWidth(AGENT_WIDTH);
  const key = tab?.id ?? "";
  const [messages] = useTabValue<ChatMessage[] | undefined>(key, K_MESSAGES, undefined);
  const [busyId] = useTabValue<string | null>(key, K_BUSY, null);
  const [draft] = useTabValue<AgentDraft>(key, K_DRAFT, () => ({ ...EMPTY_DRAFT }));
  const works = found ? tab!.object || tab!.db || found.conn.name : "";
  const clear = () => {
    if (!tab) return;
    clearConversation(tab.id).catch((e) => toast("error", toCallError(e).message));
  };
  return (
    <aside className={drawer ? "agent drawer" : "agent"} aria-label={localized("AI 编辑器", "AI Editor")} style={drawer ? undefined : { width }}>
      {drawer ? null : handle}
      <div className="agent-head">
        <span className="agent-title" title={localized("AI 编辑器围绕 {o} 工作", "The AI Editor works on {o}", { o: works })}>
          <Icon name="sparkle" size={14} />
          <strong>{localized("AI 编辑器", "AI Editor")}</strong>
        </span>
        <span className="sui-spacer" />
        {found && (found.env.aiPolicy ?? "full") !== "off" ? <ModelButton align="right" /> : null}
        {found ? (
          <IconButton
            icon="agent"
            size="sm"
            label={localized("在 Agent 中继续：跨连接、全屏问（带上这个标签的上下文和最后一个问题）", "Continue in Agent: full screen, across connections (takes this tab\u2019s context and your last question)")}
            onClick={() => continueInAgent(tab!, found.env, found.conn, draft, messages)}
          />
        ) : null}
        <IconButton icon="trash" size="sm" disabled={busyId !== null || !messages?.length} label={localized("清空这个标签的对话", "Clear this tab's conversation")} onClick={clear} />
        <IconButton icon="close" size="sm" className="agent-hide" label={localized("收起 Agent（{k}）", "Hide Agent ({k})", { k: hideKey() })} onClick={() => void setPrefs({ agentOpen: false }).catch(() => undefined)} />
      </div>
      {tab && found ? (
        drawer ? (
          <div className="drawer-body">
            <PanelBody key={tab.id} tab={tab} env={found.env} conn={found.conn} drawer />
          </div>
        ) : (
          <PanelBody key={tab.id} tab={tab} env={found.env} conn={found.conn} drawer={false} />
        )
      ) : null}
    </aside>
  );
}

export function AgentHandle() {
  return (
    <button
      type="button"
      className="agent-handle"
      title={localized("展开 AI 编辑器（{k}）", "Show the AI Editor ({k})", { k: hideKey() })}
      onClick={() => void setPrefs({ agentOpen: true }).catch(() => undefined)}
    >
      {/* WebKitGTK lays a turned <button> out level, so the text turns in an element of its own. */}
      <span className="agent-handle-turn">
        {localized("AI 编辑器", "AI Editor")}
        <span className="agent-handle-key">{hideKey()}</span>
      </span>
    </button>
  );
}
