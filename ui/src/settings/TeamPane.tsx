// The "team" settings pane. In a team workspace: its name, its settings (Admins) or what they
// mean for the member, and the danger zone (a new recovery code, leaving). In a personal space:
// what it is and what a team workspace adds.

import { useEffect, useState } from "react";
import { pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { countNoun, formatNumber } from "../i18n/format";
import { isEnglish, localized, useLanguage } from "../i18n/lang";
import { Button, ComputerOnly, ConfirmButton, Pill, Switch, TextInput, toast } from "../kit";
import { RecoveryCodeView, type ShownCode } from "../teams/RecoveryViews";
import { loadAll, reloadApp, useAppStore } from "../state/appStore";
import { closeSettings, open, settings } from "../state/navigation";
import type { WorkspaceSummary } from "../state/types";
import { deviceWordOf } from "./AccountPane";
import { SettingRow } from "./SettingRow";
import { DEFAULT_MAX_ROWS, TeamSettingsRows, useTeamSettings } from "./TeamSettingsRows";

const rowsPill = (n: number) => <Pill>{localized("{n} 行", "{n} rows", { n: formatNumber(n) })}</Pill>;

/** The audit row of a member who is not an Admin, or of a personal space (dimmed, switch off). */
function AuditRow({ on, personal }: { on: boolean; personal?: boolean }) {
  if (personal)
    return (
      <div className="row row-dim">
        <div className="row-main">
          <div className="row-title">{localized("审计日志", "Audit log")}</div>
          <div className="row-hint">{localized("审计需要团队工作区（创建团队后可开启）", "Audit needs a team workspace (turn it on once you create a team)")}</div>
        </div>
        <Switch label={localized("审计日志", "Audit log")} checked={false} disabled onChange={() => undefined} />
      </div>
    );
  return (
    <SettingRow
      title={localized("审计日志", "Audit log")}
      hint={
        on
          ? localized("你执行的每条语句会先脱敏（字面量替换成 ?），再加密同步到团队服务器，Admin 可查看；不记录查询结果", "Every statement you run is redacted (literal values become ?), then encrypted and synced to the team server, where Admins can see it. Results are never recorded")
          : localized("Admin 开启后，你执行的语句会先脱敏，再加密同步到团队服务器（不记录查询结果），这里会显示出来", "If an Admin turns it on, the statements you run are redacted, then encrypted and synced to the team server (results are not), and it will show here")
      }
    >
      <Pill tone={on ? "positive" : undefined}>{on ? localized("开", "On") : localized("关", "Off")}</Pill>
      {on ? (
        <Button size="sm" variant="secondary" onClick={() => settings("audit")}>
          {localized("查看自己的记录", "View my activity")}
        </Button>
      ) : null}
    </SettingRow>
  );
}

function NameRow({ ws }: { ws: WorkspaceSummary }) {
  const [name, setName] = useState(ws.name);
  const [busy, setBusy] = useState(false);
  useEffect(() => setName(ws.name), [ws.name]);
  const changed = name.trim() !== "" && name.trim() !== ws.name;
  const rename = async () => {
    if (!changed || busy) return;
    setBusy(true);
    try {
      await rpcCall("ws.rename", { name: name.trim() });
      await reloadApp();
      toast("ok", () => localized("已改名", "Renamed"));
    } catch (failure) {
      toast("error", errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  return (
    <SettingRow title={localized("名称", "Name")} hint={localized("所有成员都会看到新名字", "Every member sees the new name")}>
      <div className="row-actions">
        <TextInput value={name} onChange={setName} onEnter={() => void rename()} aria-label={localized("名称", "Name")} disabled={busy} />
        <Button size="sm" busy={busy} disabled={!changed} onClick={() => void rename()}>
          {localized("改名", "Rename")}
        </Button>
      </div>
    </SettingRow>
  );
}

function DangerZone({ ws, admin, device }: { ws: WorkspaceSummary; admin: boolean; device: string }) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<"rotate" | "leave" | null>(null);
  const [shown, setShown] = useState<ShownCode | null>(null);
  const run = async (what: "rotate" | "leave", action: () => Promise<void>) => {
    setBusy(what);
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  };
  const rotate = () =>
    run("rotate", async () => {
      const answer = await rpcCall<{ recoveryCode?: string }>("team.recovery.rotate");
      setShown({ ws: ws.name, code: answer?.recoveryCode ?? "", rotated: true });
    });
  const leave = () =>
    run("leave", async () => {
      await rpcCall("team.leave");
      await loadAll();
      closeSettings();
      toast("ok", () => localized("已离开 {n}", "Left {n}", { n: ws.name }));
    });
  return (
    <>
      <div className="mg-head row-title">{localized("危险区", "Danger zone")}</div>
      <ComputerOnly>
      <div className="group">
        {admin ? (
          <SettingRow
            title={localized("Admin 恢复码", "Admin recovery code")}
            hint={localized(
              "所有设备都丢失时，用它在新设备上重新接管团队密钥。创建团队时显示过一次；忘了就换一个新的，旧的立即作废。",
              "If every device is lost, it takes back the team keys on a new device. It was shown once when the team was created; if you've lost it, make a new one and the old one stops working right away.",
            )}
          >
            <ConfirmButton label={localized("换新恢复码…", "New recovery code…")} confirmLabel={localized("旧码作废，确认？", "Invalidate the old code?")} busy={busy === "rotate"} onConfirm={() => void rotate()} />
          </SettingRow>
        ) : null}
        <SettingRow
          title={localized("离开 {n}", "Leave {n}", { n: ws.name })}
          hint={`${localized("这台 {device} 会删除 {ws} 的密钥和配置缓存。", "This {device} deletes its keys and cached config for {ws}.", { device, ws: ws.name })}${
            admin ? localized("你是 Admin：团队里还要有别的 Admin 才能离开。", " You're an Admin: the team needs another Admin before you can leave.") : localized("之后想回来，需要 Admin 重新邀请。", " To come back later, an Admin has to invite you again.")
          }`}
        >
          <ConfirmButton label={localized("离开…", "Leave…")} confirmLabel={localized("确认离开 {ws}？", "Leave {ws}?", { ws: ws.name })} busy={busy === "leave"} onConfirm={() => void leave()} />
        </SettingRow>
      </div>
      </ComputerOnly>
      {error ? <p className="sui-error">{error}</p> : null}
      {shown ? <RecoveryCodeView shown={shown} onDone={() => setShown(null)} /> : null}
    </>
  );
}

function TeamSpacePane({ ws, device }: { ws: WorkspaceSummary; device: string }) {
  const admin = ws.isAdmin === true;
  const [stored, setStored] = useTeamSettings(ws.id);
  const { app } = useAppStore();
  const members = isEnglish() ? countNoun(ws.memberCount ?? 0, "member") : `${ws.memberCount ?? 0} 位成员`;
  return (
    <div className="mg-pane team-pane">
      <div className="mg-head row-title">{localized("团队", "Team")}</div>
      <div className="group">
        {admin ? (
          <NameRow ws={ws} />
        ) : (
          <SettingRow title={ws.name} hint={localized("团队 · {c} · 你是 {role}", "Team · {c} · Your role: {role}", { c: members, role: ws.role ?? "" })} />
        )}
      </div>
      {admin ? (
        stored ? (
          <TeamSettingsRows workspaceId={ws.id} stored={stored} onStored={setStored} />
        ) : (
          <div className="row-hint">{localized("载入中…", "Loading…")}</div>
        )
      ) : (
        <div className="group">
          <SettingRow
            title={localized("单次返回上限", "Max rows per query")}
            hint={localized("带 LIMIT 也算，超过就截断并标记；Admin 在这里修改", "Applies even with a LIMIT; anything beyond it is cut off and flagged. Admins change it here")}
          >
            {rowsPill(stored?.maxRows ?? DEFAULT_MAX_ROWS)}
          </SettingRow>
          <AuditRow on={app?.workspace?.auditOn === true} />
        </div>
      )}
      <DangerZone ws={ws} admin={admin} device={device} />
    </div>
  );
}

function PersonalSpacePane({ signedIn, conns }: { signedIn: boolean; conns: number }) {
  const adds: [string, string, string, string][] = [
    [
      "共享环境、隧道和连接",
      "Shared environments, tunnels and connections",
      `配置在你的设备上加密，Solvance 读不到数据库密码；这个个人工作区（${conns} 个连接）可以原样升级成团队。`,
      `Config is encrypted on your devices, so Solvance can't read the database passwords, and this personal workspace (${countNoun(conns, "connection")}) can be upgraded as it is.`,
    ],
    [
      "角色 × 环境权限",
      "Roles × environments",
      "每个角色在每个环境里是 无 / 只读 / 读写；「导出数据」单独授权。界面、内置 Agent 和 MCP 都按同一张表执行。",
      'Each role gets None, Read-only or Read-write in each environment; "Export data" is granted separately. The UI, the built-in Agent and MCP all enforce the same table.',
    ],
    ["受保护环境", "Protected environments", "prod 这类环境写操作要输入环境名确认，外部 Agent 通过 MCP 的写入逐条审批。", "In environments like prod, writes need the environment name typed to confirm, and every write from an external Agent over MCP needs approval."],
    [
      "加人核对 4 位码，踢人自动换钥",
      "4-digit code to join, new keys on removal",
      "密钥只交给对方本人；移除成员时立刻换新密钥，并提醒你修改对方见过的数据库密码。",
      "Keys only go to the actual person. Removing a member rotates the keys right away and reminds you to change any database passwords they have seen.",
    ],
    [
      "审计（可选）",
      "Audit (optional)",
      "记录每条语句（先脱敏再加密）、行数和来源（界面 / Agent / MCP），被拒绝的也记；不记录查询结果。Admin 看全部并能导出 CSV。",
      "Records every statement (redacted, then encrypted) with its row count and source (UI / Agent / MCP), rejected ones included; query results are never recorded. Admins see everything and can export CSV.",
    ],
  ];
  return (
    <div className="mg-pane team-pane">
      <div className="group">
        <SettingRow
          title={signedIn ? localized("个人", "Personal") : localized("这台电脑", "This computer")}
          hint={signedIn ? localized("你的 · 在这台电脑上", "Yours · on this computer") : localized("未登录时使用的空间", "used while signed out")}
        />
        <SettingRow
          title={localized("单次返回上限", "Max rows per query")}
          hint={localized("带 LIMIT 也算，超过就截断并标记；个人工作区固定", "Applies even with a LIMIT; anything beyond it is cut off and flagged. Fixed for personal workspaces")}
        >
          {rowsPill(DEFAULT_MAX_ROWS)}
        </SettingRow>
        <AuditRow on={false} personal />
      </div>
      <div className="mg-head row-title">{localized("团队工作区能多做什么", "What a team workspace adds")}</div>
      <div className="group">
        {adds.map(([zhTitle, enTitle, zh, en]) => (
          <SettingRow key={enTitle} title={localized(zhTitle, enTitle)} hint={localized(zh, en)} />
        ))}
      </div>
      <div className="row-actions">
        {signedIn ? (
          <Button
            size="sm"
            disabled={pageMode.isRemote}
            onClick={() => {
              closeSettings();
              open({ kind: "workspace", view: "create" });
            }}
          >
            {localized("新建团队…", "New team…")}
          </Button>
        ) : (
          <Button size="sm" onClick={() => settings("account")}>
            {localized("登录后创建团队", "Sign in to create a team")}
          </Button>
        )}
      </div>
      <p className="row-hint">{localized("被同事邀请了？用被邀请的邮箱登录，邀请会出现在侧栏的团队切换里。", "Invited by a teammate? Sign in with the invited email and the invite shows up in the sidebar's team switcher.")}</p>
    </div>
  );
}

export function TeamPane() {
  useLanguage();
  const { app, tree } = useAppStore();
  const ws = tree?.workspace;
  if (!ws) return null;
  const device = deviceWordOf(app?.platform);
  if (ws.kind === "team") return <TeamSpacePane key={ws.id} ws={ws} device={device} />;
  const conns = (tree?.envs ?? []).reduce((n, e) => n + e.connections.length, 0);
  return <PersonalSpacePane signedIn={app?.account?.signedIn === true} conns={conns} />;
}
