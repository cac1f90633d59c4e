// The query area: the tab bar, the active tab (or the welcome panel), the agent beside or over
// it, the status line and the all-tabs palette.

import { AgentHandle, AgentPanel } from "../agent/AgentPanel";
import { pageMode } from "../client";
import { localized } from "../i18n/lang";
import { Button, ErrorBoundary, Spinner } from "../kit";
import { setPrefs, useAppStore } from "../state/appStore";
import { Palette } from "../tabs/Palette";
import { TabBar } from "../tabs/TabBar";
import { closeTab, setPalette, useTabs } from "../tabs/tabStore";
import { findConn } from "../tabs/tree";
import { TabBody } from "../tabbody/TabBody";
import { Welcome } from "../welcome/Welcome";
import { agentAsDrawer } from "./layout";
import { StatusBar } from "./StatusBar";
import { useWindowSize } from "./useWindowSize";

function GoneTab({ tabId }: { tabId: string }) {
  return (
    <div className="tab-body empty">
      <h2>{localized("这个标签的连接已经不在了", "This tab's connection is gone")}</h2>
      <p>{localized("连接可能被删除，或者你已经没有这个环境的访问权限。", "It may have been deleted, or you no longer have access to its environment.")}</p>
      <Button variant="secondary" onClick={() => closeTab(tabId)}>
        {localized("关闭标签", "Close tab")}
      </Button>
    </div>
  );
}

export function QueryArea() {
  const { app, tree } = useAppStore();
  const { tabs, activeId, loaded, palette } = useTabs();
  const { width, height } = useWindowSize();
  if (!app || !tree) return null;
  if (!loaded)
    return (
      <div className="work">
        <div className="main loading-tabs">
          <Spinner loading />
        </div>
      </div>
    );
  const active = tabs.find((t) => t.id === activeId) ?? null;
  const found = active ? findConn(tree, active.connId) : null;
  const drawer = agentAsDrawer(pageMode.isRemote, width, height);
  const agentOpen = app.prefs.agentOpen;
  const withAgent = Boolean(active && found);
  const foldAgent = { label: ["收起 Agent", "Fold the Agent"] as [string, string], run: () => void setPrefs({ agentOpen: false }).catch(() => undefined) };
  let body;
  if (!active) body = <Welcome tree={tree} />;
  else if (!found) body = <GoneTab tabId={active.id} />;
  else {
    const access = found.conn.access ?? found.env.access;
    body = <TabBody key={active.id} tab={active} env={found.env} conn={found.conn} canWrite={access === "write"} canExport={tree.workspace.canExport !== false} />;
  }
  return (
    <div className="work">
      {/* The editor keeps its drawer height while the drawer is folded: folding gives the room
          to the results, not to the editor above them. */}
      <div className={["main", withAgent && drawer ? "drawer-layout" : "", withAgent && agentOpen && drawer ? "with-drawer" : ""].filter(Boolean).join(" ")}>
        <ErrorBoundary region={["标签栏", "the tab bar"]} className="compact">
          <TabBar />
        </ErrorBoundary>
        <ErrorBoundary
          region={active ? ["这个标签", "this tab"] : ["欢迎页", "the welcome page"]}
          back={active ? { label: ["关闭标签", "Close tab"], run: () => closeTab(active.id) } : undefined}
          resetKey={active?.id ?? null}
          frame={(card) => <div className="tab-body empty">{card}</div>}
        >
          {body}
        </ErrorBoundary>
        {withAgent && agentOpen && drawer ? (
          <ErrorBoundary region={["Agent 面板", "the Agent panel"]} back={foldAgent}>
            <AgentPanel drawer />
          </ErrorBoundary>
        ) : null}
        <ErrorBoundary region={["状态栏", "the status line"]} className="compact">
          <StatusBar tabId={active?.id ?? null} env={found?.env ?? null} conn={found?.conn ?? null} mcp={app.mcp} />
        </ErrorBoundary>
        {palette ? (
          <ErrorBoundary region={["标签列表", "the tab list"]} back={{ label: ["关闭", "Close"], run: () => setPalette(false) }}>
            <Palette />
          </ErrorBoundary>
        ) : null}
      </div>
      {withAgent && agentOpen && !drawer ? (
        <ErrorBoundary region={["Agent 面板", "the Agent panel"]} back={foldAgent} frame={(card) => <div className="agent region-error-column">{card}</div>}>
          <AgentPanel drawer={false} />
        </ErrorBoundary>
      ) : null}
      {withAgent && !agentOpen ? <AgentHandle /> : null}
    </div>
  );
}
