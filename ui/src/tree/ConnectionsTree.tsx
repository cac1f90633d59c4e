// The sidebar's connections tree: environments with their connections and SSH tunnels, live
// dots, search, menus to open, connect, edit and move, and dragging to move and reorder.

import { useState, type DragEvent } from "react";
import { rpcCall } from "../client";
import { localized } from "../i18n/lang";
import { contextMenu, copyWithToast, EngineBadge, Icon, IconButton, shortcutLabel, TextInput, toast, type MenuEntry } from "../kit";
import { closeSession, reconnectSession, useLiveStates } from "../runs/sessions";
import { appStore, setPrefs, useAppStore } from "../state/appStore";
import { go, open as openSheet } from "../state/navigation";
import type { ConnNode, EnvNode, TunnelNode, WorkspaceSummary } from "../state/types";
import { closeTabsOf, openConnection, useTabs } from "../tabs/tabStore";
import { moveObject, reorderEnvs } from "./moveObject";
import { shareTag, type ShareTag, type SharedNode } from "./shareTag";
import {
  canEditObject,
  connTooltip,
  ENV_OPEN_KEY,
  envIsOpen,
  envTooltip,
  isAdminOf,
  mayAdd,
  pendingWho,
  readOpenMap,
  reorderedIds,
  dropSide,
  searchTree,
  tunnelAddress,
  tunnelTooltip,
} from "./treeRules";

type Drag = { kind: "env" | "obj"; id: string; envId: string };
type Drop = { envId: string; mark: "into" | "before" | "after" } | null;

let dragging: Drag | null = null;

function storedOpen(): Record<string, boolean> {
  try {
    return readOpenMap(localStorage.getItem(ENV_OPEN_KEY));
  } catch {
    return {};
  }
}

function newConnection(envId: string) {
  openSheet({ kind: "connection", envId, id: null });
}

function envMenu(anchor: HTMLElement | { x: number; y: number }, ws: WorkspaceSummary, env: EnvNode): void {
  const entries: MenuEntry[] = [];
  if (mayAdd(ws, env)) {
    entries.push({ label: ws.kind === "team" ? localized("新建我的连接…", "New connection (mine)…") : localized("新建连接…", "New connection…"), icon: "plus", action: () => newConnection(env.id) });
    entries.push({ label: localized("新建 SSH 隧道…", "New SSH tunnel…"), action: () => openSheet({ kind: "tunnel", envId: env.id, id: null }) });
  }
  if (isAdminOf(ws)) {
    if (entries.length) entries.push({ kind: "sep" });
    entries.push({ label: localized("编辑环境 {env}…", "Edit environment {env}…", { env: env.name }), action: () => openSheet({ kind: "env", id: env.id }) });
  }
  if (entries.length) contextMenu(anchor, entries);
}

function moveMenu(anchor: HTMLElement | { x: number; y: number }, envs: EnvNode[], from: string, objectId: string): void {
  contextMenu(anchor, [
    { kind: "label", label: localized("移到环境", "Move to environment") },
    ...envs.filter((e) => e.id !== from).map((e) => ({ label: e.name, icon: e.protected ? ("lock" as const) : undefined, action: () => void moveObject(objectId, e) })),
  ]);
}

/** The context menu of a connection row; `at` is where the move menu opens later. */
export function connMenuEntries(at: { x: number; y: number }, ws: WorkspaceSummary, envs: EnvNode[], env: EnvNode, conn: ConnNode, live: string | undefined): MenuEntry[] {
  const entries: MenuEntry[] = [
    { label: localized("新标签页打开", "Open in new tab"), sub: localized("双击", "Double-click"), action: () => openConnection(conn.id, true) },
    { kind: "sep" },
    { label: live ? localized("重新连接", "Reconnect") : localized("连接", "Connect"), action: () => void reconnectSession(conn.id) },
  ];
  if (live === "open" || live === "connecting")
    entries.push({
      label: localized("断开", "Disconnect"),
      sub: localized("并关闭它的标签页", "and close its tabs"),
      action: () => {
        closeTabsOf([conn.id]);
        void closeSession(conn.id);
      },
    });
  entries.push(
    { kind: "sep" },
    { label: localized("复制连接名", "Copy connection name"), action: () => void copyWithToast(conn.name) },
    { label: localized("复制地址", "Copy address"), sub: `${conn.host ?? ""}:${conn.port ?? ""}`, action: () => void copyWithToast(`${conn.host ?? ""}:${conn.port ?? ""}`) },
  );
  if (canEditObject(ws, conn)) {
    entries.push({ kind: "sep" }, { label: localized("编辑连接…", "Edit connection…"), action: () => openSheet({ kind: "connection", envId: env.id, id: conn.id }) });
    if (ws.kind === "team") entries.push({ label: localized("共享…", "Share…"), sub: shareTag(ws, conn as SharedNode, env.name)?.text, action: () => openSheet({ kind: "share", id: conn.id }) });
    else if (appStore.get().app?.account?.signedIn) entries.push({ label: localized("复制到团队…", "Copy to team…"), action: () => openSheet({ kind: "copyToTeam", id: conn.id }) });
    if (envs.length > 1) entries.push({ label: localized("移到环境…", "Move to environment…"), sub: localized("可拖动", "or drag"), action: () => setTimeout(() => moveMenu(at, envs, env.id, conn.id), 0) });
  } else {
    const who = (conn.owner as { name?: string } | undefined)?.name;
    entries.push(
      { kind: "sep" },
      { label: localized("查看连接…", "View connection…"), sub: who && conn.mine !== true ? localized("{who} 的", "{who}'s", { who }) : undefined, action: () => openSheet({ kind: "connection", envId: env.id, id: conn.id }) },
    );
  }
  return entries;
}

function tunnelMenu(at: { x: number; y: number }, ws: WorkspaceSummary, envs: EnvNode[], env: EnvNode, tunnel: TunnelNode, live: string | undefined): void {
  const entries: MenuEntry[] = [
    {
      label: live ? localized("重新连接", "Reconnect") : localized("连接", "Connect"),
      action: () => void rpcCall("tunnel.connect", { tunnelId: tunnel.id }).catch((e: unknown) => toast("error", e instanceof Error ? e.message : String(e))),
    },
  ];
  if (live === "open" || live === "connecting")
    entries.push({
      label: localized("断开", "Disconnect"),
      sub: localized("连同经由它的连接", "and its connections"),
      action: () => {
        closeTabsOf(env.connections.filter((c) => c.tunnelId === tunnel.id).map((c) => c.id));
        void rpcCall("tunnel.close", { tunnelId: tunnel.id }).catch(() => undefined);
      },
    });
  entries.push({ kind: "sep" }, { label: localized("复制地址", "Copy address"), sub: tunnelAddress(tunnel), action: () => void copyWithToast(tunnelAddress(tunnel)) });
  if (canEditObject(ws, tunnel)) {
    entries.push({ kind: "sep" }, { label: localized("编辑隧道…", "Edit tunnel…"), action: () => openSheet({ kind: "tunnel", envId: env.id, id: tunnel.id }) });
    if (envs.length > 1) entries.push({ label: localized("移到环境…", "Move to environment…"), action: () => setTimeout(() => moveMenu(at, envs, env.id, tunnel.id), 0) });
  }
  contextMenu(at, entries);
}

function ShareTagView({ tag }: { tag: ShareTag | null }) {
  return tag ? (
    <span className="ro-tag share-tag" title={tag.title}>
      {tag.text}
    </span>
  ) : null;
}

function startDrag(e: DragEvent, drag: Drag): void {
  dragging = drag;
  e.dataTransfer.effectAllowed = "move";
  e.dataTransfer.setData("text/plain", drag.id);
  e.dataTransfer.setData("application/x-lanx-tree", JSON.stringify(drag));
}

export function ConnectionsTree({ compact }: { compact?: boolean }) {
  const { tree } = useAppStore();
  const { tabs, activeId } = useTabs();
  const live = useLiveStates();
  const [query, setQuery] = useState("");
  const [openMap, setOpenMap] = useState(storedOpen);
  const [drop, setDrop] = useState<Drop>(null);
  if (!tree) return null;
  const ws = tree.workspace;
  const admin = isAdminOf(ws);
  const envs = tree.envs;
  const searching = query.trim() !== "";
  const activeConn = tabs.find((t) => t.id === activeId)?.connId;
  const tabEnvIds = new Set(tabs.map((t) => t.envId));
  const shown = searchTree(envs, query);
  const wsName = ws.kind === "personal" ? localized("个人", "Personal") : ws.name;

  const toggle = (env: EnvNode, open: boolean) => {
    const next = { ...openMap, [env.id]: !open };
    setOpenMap(next);
    try {
      localStorage.setItem(ENV_OPEN_KEY, JSON.stringify(next));
    } catch {
      // the open state is a convenience
    }
  };

  const onGroupOver = (e: DragEvent, env: EnvNode) => {
    if (!dragging) return;
    if (dragging.kind === "obj") {
      if (dragging.envId === env.id) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
      if (drop?.envId !== env.id || drop.mark !== "into") setDrop({ envId: env.id, mark: "into" });
    } else if (dragging.id !== env.id) {
      const row = (e.currentTarget as HTMLElement).querySelector(".item.env")!.getBoundingClientRect();
      e.preventDefault();
      const mark = dropSide(e.clientY, row.top, row.height);
      if (drop?.envId !== env.id || drop.mark !== mark) setDrop({ envId: env.id, mark });
    }
  };
  const onGroupDrop = (e: DragEvent, env: EnvNode) => {
    e.preventDefault();
    const drag = dragging;
    const mark = drop?.envId === env.id ? drop.mark : null;
    setDrop(null);
    dragging = null;
    if (!drag || !mark) return;
    if (drag.kind === "obj" && mark === "into") void moveObject(drag.id, env);
    else if (drag.kind === "env" && mark !== "into") void reorderEnvs(reorderedIds(envs.map((x) => x.id), drag.id, env.id, mark));
  };
  const endDrag = () => {
    dragging = null;
    setDrop(null);
  };

  const header = (
    <div className="tree-head">
      <span className="tree-title">
        {wsName} · {localized("环境", "Environments")}
      </span>
      {admin ? <IconButton icon="plus" size="sm" label={localized("新建环境…", "New environment…")} onClick={() => openSheet({ kind: "env", id: null })} /> : null}
      <IconButton
        icon="sidebar"
        size="sm"
        label={localized("隐藏侧栏", "Hide the sidebar")}
        title={compact ? undefined : localized("隐藏侧栏（{k}）", "Hide the sidebar ({k})", { k: shortcutLabel({ key: "b" }) })}
        onClick={() => void setPrefs({ sidebarCollapsed: true }).catch(() => undefined)}
      />
    </div>
  );
  const search = (
    <div className="tree-search">
      <TextInput
        value={query}
        onChange={setQuery}
        placeholder={localized("搜索连接", "Search connections")}
        aria-label={localized("搜索连接", "Search connections")}
        onKeyDown={(e) => {
          if (e.key === "Escape" && query) {
            e.preventDefault();
            e.stopPropagation();
            setQuery("");
          }
        }}
      />
    </div>
  );

  if (!envs.length)
    return (
      <nav className="conn-list" aria-label={localized("连接", "Connections")}>
        {header}
        <div className="side-empty">
          {admin ? (
            <>
              {localized("还没有环境。", "No environments yet. ")}
              <button type="button" className="link-btn" onClick={() => openSheet({ kind: "env", id: null })}>
                {localized("新建一个环境", "Create one")}
              </button>
              {localized("，再在里面添加连接。", ", then add connections to it.")}
            </>
          ) : (
            localized("你还没有任何环境的访问权限，请联系团队 Admin。", "You don't have access to any environment yet. Ask your team Admin.")
          )}
        </div>
      </nav>
    );

  return (
    <nav className="conn-list" aria-label={localized("连接", "Connections")}>
      {header}
      {search}
      {!shown.length ? <div className="side-empty">{localized("没有名字包含「{q}」的连接", 'No connection named like "{q}"', { q: query.trim() })}</div> : null}
      {shown.map(({ env, connections, tunnels }) => {
        const open = envIsOpen(env, envs.length, openMap, tabEnvIds, searching);
        const canAdd = mayAdd(ws, env);
        const mark = drop?.envId === env.id ? ` drop-${drop.mark}` : "";
        const pending = ((env as { pending?: { id: string; owner?: { name?: string } }[] }).pending ?? []) as { id: string; owner?: { name?: string } }[];
        return (
          <div
            key={env.id}
            className={`env-grp${mark}`}
            data-env-id={env.id}
            onDragOver={(e) => onGroupOver(e, env)}
            onDragLeave={(e) => {
              if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node | null) && drop?.envId === env.id) setDrop(null);
            }}
            onDrop={(e) => onGroupDrop(e, env)}
          >
            <div
              className="item env"
              role="button"
              tabIndex={0}
              title={envTooltip(env)}
              draggable={admin}
              onDragStart={(e) => startDrag(e, { kind: "env", id: env.id, envId: env.id })}
              onDragEnd={endDrag}
              onClick={() => toggle(env, open)}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") {
                  e.preventDefault();
                  toggle(env, open);
                }
              }}
              onContextMenu={(e) => {
                e.preventDefault();
                envMenu({ x: e.clientX, y: e.clientY }, ws, env);
              }}
            >
              <span className={open ? "chev open" : "chev"}>›</span>
              <span className={env.protected ? "item-name prot" : "item-name"}>{env.name}</span>
              {env.protected ? <Icon name="lock" size={12} /> : null}
              {env.access === "read" ? <span className="ro-tag">{localized("只读", "Read-only")}</span> : null}
              <span className="env-count">{env.connections.length + env.tunnels.length}</span>
              {admin || canAdd ? (
                <button
                  type="button"
                  className="env-act"
                  title={localized("环境操作", "Environment actions")}
                  aria-label={localized("环境操作", "Environment actions")}
                  onClick={(e) => {
                    e.stopPropagation();
                    envMenu(e.currentTarget, ws, env);
                  }}
                >
                  <Icon name="plus" size={12} />
                </button>
              ) : null}
            </div>
            {open
              ? connections.map((conn) => {
                  const state = live.conns[conn.id]?.state;
                  return (
                    <button
                      key={conn.id}
                      type="button"
                      className={conn.id === activeConn ? "item sub on" : "item sub"}
                      data-conn-id={conn.id}
                      title={connTooltip(conn, env, live.conns[conn.id])}
                      draggable={canEditObject(ws, conn)}
                      onDragStart={(e) => startDrag(e, { kind: "obj", id: conn.id, envId: env.id })}
                      onDragEnd={endDrag}
                      onClick={() => {
                        go({ name: "query" });
                        openConnection(conn.id);
                      }}
                      onDoubleClick={() => {
                        go({ name: "query" });
                        openConnection(conn.id, true);
                      }}
                      onContextMenu={(e) => {
                        e.preventDefault();
                        const at = { x: e.clientX, y: e.clientY };
                        contextMenu(at, connMenuEntries(at, ws, envs, env, conn, state));
                      }}
                    >
                      <span className="badge-dot">
                        <EngineBadge kind={conn.kind} />
                        <span className={`live ${state ?? "none"}`} />
                      </span>
                      <span className="item-name">{conn.name}</span>
                      <ShareTagView tag={shareTag(ws, conn as SharedNode, env.name)} />
                      {conn.softReadOnly ? (
                        <span
                          className="soft-ro"
                          title={localized(
                            "软只读：这个连接只有读写账号，只读成员的只读靠 app 判断。建议补一个只读账号",
                            "Soft read-only: this connection only has a read-write account, so the app enforces read-only for read-only members. Consider adding a read-only account.",
                          )}
                        >
                          <Icon name="warn" size={12} />
                        </span>
                      ) : null}
                    </button>
                  );
                })
              : null}
            {open
              ? tunnels.map((tunnel) => {
                  const state = live.tunnels[tunnel.id]?.state;
                  const editable = canEditObject(ws, tunnel);
                  const others = ws.kind === "team" && tunnel.mine !== true;
                  return (
                    <button
                      key={tunnel.id}
                      type="button"
                      className="item sub tunnel"
                      data-tunnel-id={tunnel.id}
                      title={tunnelTooltip(tunnel, live.tunnels[tunnel.id])}
                      draggable={editable}
                      onDragStart={(e) => startDrag(e, { kind: "obj", id: tunnel.id, envId: env.id })}
                      onDragEnd={endDrag}
                      onClick={() => editable && openSheet({ kind: "tunnel", envId: env.id, id: tunnel.id })}
                      onContextMenu={(e) => {
                        e.preventDefault();
                        tunnelMenu({ x: e.clientX, y: e.clientY }, ws, envs, env, tunnel, state);
                      }}
                    >
                      <span className="badge-dot">
                        <Icon name="link" size={14} />
                        <span className={`live ${state ?? "none"}`} />
                      </span>
                      <span className="item-name">{tunnel.name}</span>
                      {others ? <ShareTagView tag={shareTag(ws, tunnel as SharedNode, env.name)} /> : <span className="ro-tag">SSH</span>}
                    </button>
                  );
                })
              : null}
            {open && !searching && ws.kind === "team"
              ? pending.map((p) => (
                  <div
                    key={p.id}
                    className="item sub pending"
                    title={localized(
                      "{who} 共享给你的连接：等 TA 的 Lanternix 上线后自动送达（名字也是加密的，到了才看得到）",
                      "Shared with you by {who}: it arrives once their Lanternix is online (its name is encrypted too, so it shows when it does)",
                      { who: pendingWho(p.owner) },
                    )}
                  >
                    <Icon name="lock" size={12} />
                    <span className="item-name">{localized("{who} 共享的连接", "From {who}", { who: pendingWho(p.owner) })}</span>
                    <span className="ro-tag">{localized("等待中", "waiting")}</span>
                  </div>
                ))
              : null}
            {open && !searching && canAdd && env.connections.length === 0 ? (
              <button type="button" className="item sub add" onClick={() => newConnection(env.id)}>
                <Icon name="plus" size={12} />
                <span className="item-name">{localized("新建连接", "New connection")}</span>
              </button>
            ) : null}
          </div>
        );
      })}
    </nav>
  );
}
