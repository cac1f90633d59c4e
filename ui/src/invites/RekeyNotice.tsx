// After the team keys were rotated: a notice that asks for the database passwords the removed
// person saw to be changed, one row per connection or tunnel, with a way into its editor.

import { useEffect, useState } from "react";
import { onCoreEvent } from "../client";
import { localized, useLanguage } from "../i18n/lang";
import { Button, Dialog, EnvTag } from "../kit";
import { useAppStore } from "../state/appStore";
import { open } from "../state/navigation";
import type { Tree } from "../state/types";

export interface RekeyItem {
  id: string;
  kind: string;
  name: string;
  envName?: string | null;
  members?: string[] | null;
  transferredFrom?: string | null;
  /** Moved to this user without a share list they can read: shared with no one until shared again. */
  shareAgain?: boolean | null;
}

export interface RekeyNoticeEvent {
  reason?: string | null;
  items?: RekeyItem[] | null;
  envNames?: string[] | null;
}

/** What a connection moved to this user without a readable share list shows beside it. */
export function sharedWithNobody(): string {
  return localized("没有共享给任何人：请重新共享", "shared with nobody: share it again");
}

/** The item's own node in the tree, when it is there and belongs to this user. */
export function ownNode(tree: Tree | null, item: RekeyItem): { envId: string; kind: "connection" | "tunnel" } | null {
  for (const env of tree?.envs ?? []) {
    const list = item.kind === "tunnel" ? env.tunnels : env.connections;
    const node = list.find((n) => n.id === item.id);
    if (node) return node.mine !== true ? null : { envId: env.id, kind: item.kind === "tunnel" ? "tunnel" : "connection" };
  }
  return null;
}

export function RekeyNotice() {
  useLanguage();
  const { tree } = useAppStore();
  const [notice, setNotice] = useState<RekeyNoticeEvent | null>(null);
  useEffect(() => onCoreEvent("rekey", (payload) => setNotice((payload as RekeyNoticeEvent | null) ?? {})), []);
  if (!notice) return null;
  const isProtected = (envName?: string | null) => tree?.envs.some((e) => e.name === envName && e.protected) ?? false;
  const items = Array.isArray(notice.items) ? notice.items.filter((i) => i && typeof i.id === "string") : [];
  const close = () => setNotice(null);
  return (
    <Dialog
      title={localized("请修改这些数据库密码", "Change these database passwords")}
      sub={notice.reason ?? undefined}
      onClose={close}
      className="rekey-dialog"
      footer={
        <div className="sui-dialog-actions">
          <Button primary onClick={close}>
            {localized("知道了", "Got it")}
          </Button>
        </div>
      }
    >
      <p className="row-hint">
        {localized(
          "换钥只能挡住以后的同步；改掉数据库密码，TA 见过的旧密码才真正作废。改完在连接设置里更新新密码。",
          "New keys only block future syncs; changing the passwords on the database is what makes the ones they saw useless. Then update each connection with its new password.",
        )}
      </p>
      {items.length
        ? items.map((item) => {
            const own = ownNode(tree, item);
            return (
              <div className="rekey-row" key={`${item.kind}:${item.id}`}>
                {item.envName ? <EnvTag name={item.envName} protected={isProtected(item.envName)} /> : null}
                <div className="row-main">
                  <div className="row-title">{item.name}</div>
                  <div className="row-hint">
                    {item.transferredFrom
                      ? localized("从 {who} 转给你", "moved to you from {who}", { who: item.transferredFrom })
                      : (item.members ?? []).join(", ")}
                    {item.shareAgain ? <div>{sharedWithNobody()}</div> : null}
                  </div>
                </div>
                {own ? (
                  <Button
                    size="sm"
                    variant="secondary"
                    onClick={() => {
                      close();
                      open({ kind: own.kind, envId: own.envId, id: item.id });
                    }}
                  >
                    {localized("更新密码…", "Update password…")}
                  </Button>
                ) : null}
              </div>
            );
          })
        : (notice.envNames ?? []).map((name) => (
            <div className="rekey-row" key={`env:${name}`}>
              <EnvTag name={name} protected={isProtected(name)} />
            </div>
          ))}
    </Dialog>
  );
}
