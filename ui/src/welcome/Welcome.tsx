// The welcome panel shown when no tab is open: quick buttons for the first connections, or the
// first step when there are none.

import { localized } from "../i18n/lang";
import { engineName } from "../i18n/format";
import { Button, EngineBadge, EnvTag } from "../kit";
import { open as openSheet } from "../state/navigation";
import type { Tree } from "../state/types";
import { mayAdd } from "../tree/treeRules";
import { openTab } from "../tabs/tabStore";

export const QUICK_CONNECTIONS = 8;

export function Welcome({ tree }: { tree: Tree }) {
  const all = tree.envs.flatMap((env) => env.connections.map((conn) => ({ env, conn })));
  if (all.length) {
    return (
      <div className="welcome empty">
        <h2>{localized("打开一个连接", "Open a connection")}</h2>
        <p>
          {localized(
            "点左栏的连接开一个标签；每个标签旁边都有 AI 编辑器，可以直接用中文描述你想查什么。",
            "Click a connection on the left to open a tab. Every tab has an AI Editor beside it: just describe what you want to find.",
          )}
        </p>
        <div className="quick">
          {all.slice(0, QUICK_CONNECTIONS).map(({ env, conn }) => (
            <button key={conn.id} type="button" className="quick-conn" data-conn-id={conn.id} title={`${engineName(conn.kind)} · ${conn.host ?? ""}`} onClick={() => openTab(conn.id, {}, true)}>
              <EnvTag name={env.name} protected={env.protected} />
              <EngineBadge kind={conn.kind} />
              <span>{conn.name}</span>
            </button>
          ))}
        </div>
      </div>
    );
  }
  const ws = tree.workspace;
  const hasEnvs = tree.envs.length > 0;
  // The tree's own rule, so the welcome never says no where the tree beside it offers to add.
  const canAddEnv = tree.envs.find((e) => mayAdd(ws, e));
  let text: string;
  if (ws.kind === "team")
    text = canAddEnv
      ? localized(
          "还没有人共享连接给你。你也可以加自己的连接：共享之前只有你能看到。",
          "Nobody has shared a connection with you yet. You can add your own too: only you see it until you share it.",
        )
      : localized("你还没有任何环境的访问权限，请联系团队 Admin。", "You don't have access to any environment yet. Ask your team Admin.");
  else
    text = localized(
      "环境（比如 test、prod）下面放连接和 SSH 隧道。受保护的环境写操作要输入环境名确认。",
      "Environments (like test or prod) hold connections and SSH tunnels. Writes in a protected environment need its name typed to confirm.",
    );
  const canAct = ws.kind === "personal" || ws.isAdmin || Boolean(canAddEnv);
  return (
    <div className="welcome empty">
      <h2>{hasEnvs ? localized("还没有连接", "No connections yet") : localized("先建一个环境", "Start with an environment")}</h2>
      <p>{text}</p>
      {canAct ? (
        hasEnvs ? (
          <Button icon="plus" onClick={() => openSheet({ kind: "connection", envId: (canAddEnv ?? tree.envs[0])!.id, id: null })}>
            {localized("新建连接…", "New connection…")}
          </Button>
        ) : (
          <Button icon="plus" onClick={() => openSheet({ kind: "env", id: null })}>
            {localized("新建环境…", "New environment…")}
          </Button>
        )
      ) : null}
    </div>
  );
}
