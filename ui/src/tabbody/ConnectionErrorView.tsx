// What a tab shows when its connection could not open: why, for an unknown certificate or SSH
// host key the trust-on-first-use step, and for a shared connection someone pointed elsewhere the
// writer's choice between its old target and the new one.

import { useState } from "react";
import { rpcCall } from "../client";
import { localized } from "../i18n/lang";
import { Button, ConfirmButton, Icon, toast } from "../kit";
import { open as openSheet } from "../state/navigation";
import { reconnectSession, type SessionError } from "../runs/sessions";
import type { ConnNode, EnvNode } from "../state/types";

export function connectionErrorTitle(code: string, env: string, name: string): string {
  switch (code) {
    case "cert_unknown":
      return localized("服务器证书没有经过 CA 校验", "Server certificate isn't verified by a CA");
    case "cert_changed":
      return localized("证书指纹变了", "Certificate fingerprint changed");
    case "hostkey_unknown":
      return localized("第一次连这台 SSH 服务器", "First connection to this SSH server");
    case "hostkey_changed":
      return localized("SSH 主机指纹变了", "SSH host fingerprint changed");
    case "target_changed":
      return localized("{name} 的地址被改了", "{name} now points somewhere else", { name });
    case "tls_required":
      return localized("{env} 要求 TLS", "{env} requires TLS", { env });
    case "auth":
      return localized("认证失败", "Authentication failed");
    case "timeout":
      return localized("连接超时", "Connection timed out");
    case "forbidden":
      return localized("没有权限", "Permission denied");
    default:
      return localized("连不上 {name}", "Can't connect to {name}", { name });
  }
}

/** Where a connection goes, as the core compares it. */
export type ConnTarget = {
  host: string;
  port: number;
  tls: string;
  pinnedCert: string | null;
  tunnelId: string | null;
  tunnel?: { host: string; port: number; user: string; hostKey: string | null } | null;
  /** Absent from targets an older version sealed. */
  kind?: string;
  database?: string | null;
  options?: unknown;
};

/** `reader`: the person holds no write account, so accepting keeps the new target on this computer alone. */
type Data = { selfSigned?: boolean; subject?: string; fingerprint?: string; expected?: string; got?: string; before?: ConnTarget | null; now?: ConnTarget; reader?: boolean };

/** The lines of a target the person compares: the kind, host and port, TLS mode, tunnel by name and where it goes, the database and the engine options. */
function targetLines(target: ConnTarget | null | undefined, env: EnvNode): string {
  if (!target) return localized("（这台电脑没有记录）", "(not recorded on this computer)");
  const tunnel = target.tunnelId ? (env.tunnels.find((t) => t.id === target.tunnelId)?.name ?? target.tunnelId) : localized("直连", "direct");
  const ssh = target.tunnel ? ` (${target.tunnel.user}@${target.tunnel.host}:${target.tunnel.port}${target.tunnel.hostKey ? ` ${target.tunnel.hostKey}` : ""})` : "";
  const lines = [`${target.kind ? `${target.kind} ` : ""}${target.host}:${target.port}`, `TLS ${target.tls}`, `${localized("隧道", "Tunnel")} ${tunnel}${ssh}`];
  if (target.database) lines.push(`${localized("数据库", "Database")} ${target.database}`);
  if (target.options && typeof target.options === "object" && Object.keys(target.options).length > 0) lines.push(`${localized("选项", "Options")} ${JSON.stringify(target.options)}`);
  return lines.join("\n");
}

/** Takes the step the person chose (trusting a key, accepting a target), then opens the connection again. */
async function reopenAfter(connId: string, step: () => Promise<unknown>): Promise<void> {
  try {
    await step();
    await reconnectSession(connId);
  } catch (failure) {
    toast("error", failure instanceof Error ? failure.message : String(failure));
  }
}

function TargetChange({ env, conn, data, canEdit }: { env: EnvNode; conn: ConnNode; data: Data; canEdit: boolean }) {
  const [refused, setRefused] = useState(false);
  const accept = () => reopenAfter(conn.id, () => rpcCall("conn.acceptTarget", { connId: conn.id, target: data.now }));
  return (
    <>
      <pre className="fp-box">
        {localized("原来：", "Before: ")}
        {targetLines(data.before, env)}
        {"\n\n"}
        {localized("现在：", "Now:    ")}
        {targetLines(data.now, env)}
      </pre>
      {refused ? (
        <p>{localized("没有打开：连接保持原来的地址，不会连到新地址。", "Not opened: the connection keeps its old target and won't go to the new one.")}</p>
      ) : (canEdit || data.reader === true) && data.now ? (
        <>
          <p>
            {localized(
              "能读这个连接的人都能改它的地址。只有你确实知道它搬到了新地址，才接受：之后你保存的密码会发到那里。",
              "Anyone who reads this connection can change where it points. Accept only if you know it really moved: your stored passwords go there afterwards.",
            )}
          </p>
          <div className="conn-error-actions">
            <ConfirmButton label={localized("接受新地址", "Accept the new target")} confirmLabel={localized("已核对，连到新地址", "Verified: connect to the new target")} onConfirm={() => void accept()} />
            <Button variant="secondary" onClick={() => setRefused(true)}>
              {localized("拒绝", "Refuse")}
            </Button>
          </div>
        </>
      ) : null}
    </>
  );
}

export function ConnectionErrorView({ env, conn, error, canEdit }: { env: EnvNode; conn: ConnNode; error: SessionError; canEdit: boolean }) {
  const data = (error.data ?? {}) as Data;
  const code = error.code;
  const trust = () =>
    reopenAfter(conn.id, async () => {
      if (code === "cert_unknown") await rpcCall("conn.trustCert", { connId: conn.id, fingerprint: data.fingerprint });
      else if (conn.tunnelId) await rpcCall("tunnel.trustHostKey", { tunnelId: conn.tunnelId, fingerprint: data.fingerprint });
    });
  return (
    <div className="conn-error">
      <div className="conn-error-card">
        <h2>
          <Icon name="warn" size={16} /> {connectionErrorTitle(code, env.name, conn.name)}
        </h2>
        <p className="conn-error-msg">
          <code>{code}</code> {error.message}
        </p>
        {conn.kind === "mongo" && error.message.includes("Server selection timeout") ? (
          <p>
            {localized(
              "副本集节点的真实地址（可能是内网 / PrivateLink 地址）从这台电脑连不上。让 VPN 接管到这些地址的路由，或给连接配 SSH 隧道（隧道连接会直连转发到的那一个节点）。",
              "The replica set members' real addresses (likely private / PrivateLink ones) aren't reachable from this computer. Route them through a VPN, or give the connection an SSH tunnel (tunneled connections dial the one forwarded node directly).",
            )}
          </p>
        ) : null}
        {code === "cert_unknown" ? (
          <>
            <p>
              {data.selfSigned ? localized("这是自签证书（docker 里很常见）。", "This is a self-signed certificate (common with Docker). ") : null}
              {localized(
                "核对指纹无误后点「信任并连接」，之后只有指纹变了才会再提醒（TOFU）。",
                'Check the fingerprint, then click "Trust and connect". You\'ll only be warned again if it changes (TOFU).',
              )}
            </p>
            <pre className="fp-box">
              {data.subject ?? ""}
              {"\n"}
              {data.fingerprint ?? ""}
            </pre>
          </>
        ) : null}
        {code === "hostkey_unknown" ? (
          <>
            <p>{localized("核对 SSH 主机指纹无误后信任它：", "Check the SSH host fingerprint, then trust it:")}</p>
            <pre className="fp-box">{data.fingerprint ?? ""}</pre>
          </>
        ) : null}
        {code === "cert_changed" || code === "hostkey_changed" ? (
          <>
            <p>
              {localized(
                "和上次记住的指纹不一致，可能有中间人。确认服务器确实换了证书 / 主机密钥之后，请 Admin 在连接设置里重新固定。",
                "This doesn't match the fingerprint seen last time, which could mean a man-in-the-middle. Once you've confirmed the server really changed its certificate / host key, ask an Admin to pin it again in the connection settings.",
              )}
            </p>
            {data.expected ? (
              <pre className="fp-box">
                {localized("原来：", "Before: ")}
                {data.expected}
                {"\n"}
                {localized("现在：", "Now:    ")}
                {data.got ?? ""}
              </pre>
            ) : null}
          </>
        ) : null}
        {code === "target_changed" ? <TargetChange env={env} conn={conn} data={data} canEdit={canEdit} /> : null}
        <div className="conn-error-actions">
          {code === "cert_unknown" || (code === "hostkey_unknown" && conn.tunnelId) ? <Button onClick={() => void trust()}>{localized("信任并连接", "Trust and connect")}</Button> : null}
          <Button variant="secondary" onClick={() => void reconnectSession(conn.id)}>
            {localized("重试", "Retry")}
          </Button>
          {canEdit ? (
            <Button variant="ghost" onClick={() => openSheet({ kind: "connection", envId: env.id, id: conn.id })}>
              {localized("编辑连接", "Edit connection")}
            </Button>
          ) : null}
        </div>
      </div>
    </div>
  );
}
