// The body of a query tab, by its connection session and engine: connecting, the connection
// error, or the toolbar above the Redis console or the object browser.

import { localized } from "../i18n/lang";
import { Spinner } from "../kit";
import { QueryView } from "../editor/QueryView";
import { useSession } from "../runs/sessions";
import { appStore } from "../state/appStore";
import type { ConnNode, EnvNode } from "../state/types";
import type { Tab } from "../tabs/tabStore";
import { canEditObject } from "../tree/treeRules";
import { ConnectionErrorView } from "./ConnectionErrorView";
import { ObjectBrowser } from "./ObjectBrowser";
import { RedisKeyBrowser } from "../redis/RedisKeyBrowser";
import { TabToolbar } from "./TabToolbar";

export interface TabBodyProps {
  tab: Tab;
  env: EnvNode;
  conn: ConnNode;
  canWrite: boolean;
  canExport: boolean;
}

export function TabBody({ tab, env, conn, canWrite, canExport }: TabBodyProps) {
  const session = useSession(conn.id);
  const tree = appStore.get().tree;
  let body;
  if (session.state === "error" && session.error)
    body = <ConnectionErrorView env={env} conn={conn} error={session.error} canEdit={canEditObject(tree?.workspace, conn)} />;
  else if (session.state !== "open")
    body = (
      <div className="tab-connecting">
        <Spinner />
        {conn.tunnelId
          ? localized("正在连接 {name}（经 SSH 隧道）…", "Connecting to {name} (via SSH tunnel)…", { name: conn.name })
          : localized("正在连接 {name}…", "Connecting to {name}…", { name: conn.name })}
      </div>
    );
  else if (conn.kind === "redis") body = tab.view === "cli" ? <QueryView tab={tab} env={env} conn={conn} canExport={canExport} /> : <RedisKeyBrowser tab={tab} env={env} conn={conn} session={session} canWrite={canWrite} />;
  else body = <ObjectBrowser tab={tab} env={env} conn={conn} session={session} canWrite={canWrite} canExport={canExport} />;
  return (
    <div className="tab-body">
      <TabToolbar tab={tab} env={env} conn={conn} session={session} canWrite={canWrite} />
      {body}
    </div>
  );
}
