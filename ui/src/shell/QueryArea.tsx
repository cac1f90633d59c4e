// The query area: the tab bar, the active tab (or the welcome panel), the agent beside or over
// it, the status line and the all-tabs palette.

import { AgentHandle, AgentPanel } from "../agent/AgentPanel";
import { pageMode } from "../client";
import { localized } from "../i18n/lang";
import { Button, Spinner } from "../kit";
import { useAppStore } from "../state/appStore";
import { Palette } from "../tabs/Palette";
import { TabBar } from "../tabs/TabBar";
import { closeTab, useTabs } from "../tabs/tabStore";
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
  let body;
  if (!active) body = <Welcome tree={tree} />;
  else if (!found) body = <GoneTab tabId={active.id} />;
  else {
    const access = found.conn.access ?? found.env.access;
    body = <TabBody key={active.id} tab={active} env={found.env} conn={found.conn} canWrite={access === "write"} canExport={tree.workspace.canExport !== false} />;
  }
  return (
    <div className="work">
      <div className={withAgent && agentOpen && drawer ? "main with-drawer" : "main"}>
        <TabBar />
        {body}
        {withAgent && agentOpen && drawer ? <AgentPanel drawer /> : null}
        <StatusBar tabId={active?.id ?? null} env={found?.env ?? null} conn={found?.conn ?? null} mcp={app.mcp} />
        {palette ? <Palette /> : null}
      </div>
      {withAgent && agentOpen && !drawer ? <AgentPanel drawer={false} /> : null}
      {withAgent && !agentOpen ? <AgentHandle /> : null}
    </div>
  );
}
