// Roles of a team workspace: what each role may do in each environment (none, read, write),
// whether it may export data, new, renamed or deleted roles, and the environments' own switches.
// Every role change shows at once and is put back when the save fails.

import { useCallback, useEffect, useState } from "react";
import { onCoreEvent, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { countNoun } from "../i18n/format";
import { isEnglish, localized, useLanguage } from "../i18n/lang";
import { Button, ConfirmButton, EnvTag, Pill, Segmented, Switch, TextInput, toast } from "../kit";
import { useAppStore } from "../state/appStore";
import { settings } from "../state/navigation";
import { useTabletControls } from "../tablet/tabletControls";
import { openInviteDialog } from "./MembersPane";
import { roleAccessOf, type Access, type Member, type Role } from "./teamRoles";
import { RoleEnvironments } from "./RoleEnvironments";

const memberCount = (n: number) => (isEnglish() ? countNoun(n, "member") : `${n} 人`);

/** The role with one environment's access changed, every environment's cell written out. */
export function withAccess(role: Role, envIds: string[], envId: string, access: Access): Role {
  const cells = Object.fromEntries(envIds.map((id) => [id, id === envId ? access : roleAccessOf(role, id)])) as Record<string, Access>;
  return { ...role, access: cells };
}

export function RolesPane() {
  useLanguage();
  const { tree } = useAppStore();
  const ws = tree?.workspace;
  const envs = tree?.envs ?? [];
  const admin = ws?.isAdmin === true;
  const controls = useTabletControls(ws?.id);
  // On a tablet roles are shown, and changed on the computer only.
  const computerOnly = controls.refused("team.roles.save") ?? controls.refused("team.roles.delete");
  const canEdit = admin && computerOnly === null;
  const [roles, setRoles] = useState<Role[]>([]);
  const [members, setMembers] = useState<Member[]>([]);
  const [adding, setAdding] = useState<string | null>(null);
  const [names, setNames] = useState<Record<string, string>>({});
  const load = useCallback(() => {
    rpcCall<Role[]>("team.roles").then((list) => setRoles(Array.isArray(list) ? list : []), () => undefined);
    rpcCall<Member[]>("team.members").then((list) => setMembers(Array.isArray(list) ? list : []), () => undefined);
  }, []);
  useEffect(() => {
    load();
    return onCoreEvent("workspace", load);
  }, [load]);
  if (!ws) return null;
  const envIds = envs.map((e) => e.id);

  const save = async (next: Role) => {
    const before = roles;
    setRoles((old) => old.map((r) => (r.id === next.id ? next : r)));
    try {
      const saved = await rpcCall<Role>("team.roles.save", { role: { id: next.id, name: next.name, export: next.export === true, access: next.access ?? {} } });
      if (saved && typeof saved === "object" && "id" in saved) setRoles((old) => old.map((r) => (r.id === saved.id ? saved : r)));
    } catch (failure) {
      setRoles(before);
      toast("error", errorText(failure));
    }
  };
  const add = async () => {
    const name = adding?.trim();
    if (!name) return;
    try {
      const saved = await rpcCall<Role>("team.roles.save", { role: { name, export: false, access: Object.fromEntries(envIds.map((id) => [id, "none"])) } });
      setRoles((old) => [...old, saved]);
      setAdding(null);
      toast("ok", () => localized("已新建角色 {n}：在矩阵里给它分配环境", "Created role {n}. Give it environments in the matrix", { n: name }));
    } catch (failure) {
      toast("error", errorText(failure));
    }
  };
  const remove = async (role: Role) => {
    try {
      await rpcCall("team.roles.delete", { id: role.id });
      setRoles((old) => old.filter((r) => r.id !== role.id));
      toast("ok", () => localized("已删除角色 {n}", "Deleted role {n}", { n: role.name }));
    } catch (failure) {
      toast("error", errorText(failure));
    }
  };
  const rename = (role: Role) => {
    const name = names[role.id]?.trim();
    setNames(({ [role.id]: _gone, ...rest }) => rest);
    if (name && name !== role.name) void save({ ...role, name });
  };
  const holders = (role: Role) => members.filter((m) => m.roleId === role.id && m.status !== "invited").length;
  const cells = [
    { value: "none" as const, label: localized("无", "None") },
    { value: "read" as const, label: localized("只读", "Read") },
    { value: "write" as const, label: localized("读写", "Write") },
  ];

  return (
    <div className="mg-pane roles-pane">
      <div className="mg-head">
        <span className="row-hint">
          {localized("每个角色在每个环境里能做什么。界面、内置 Agent 和 MCP 都按这里执行，改了立即生效。", "What each role can do in each environment. The UI, the built-in Agent and MCP all follow this, and changes take effect immediately.")}
          {admin ? "" : localized("只有 Admin 能修改。", " Only Admins can change it.")}
          {admin && computerOnly ? ` ${computerOnly.message}` : ""}
        </span>
        {admin ? (
          <Button size="sm" variant="secondary" onClick={openInviteDialog}>
            {localized("邀请成员…", "Invite member…")}
          </Button>
        ) : null}
      </div>
      <div className="mg-head row-title">{localized("角色 × 环境", "Roles × environments")}</div>
      <div className="audit-table-wrap">
        <table className="audit-table roles-table">
          <thead>
            <tr>
              <th />
              {envs.map((e) => (
                <th key={e.id}>
                  <EnvTag name={e.name} protected={e.protected} />
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {roles.map((role) => (
              <tr key={role.id}>
                <td>
                  {canEdit && !role.builtin ? (
                    <div className="role-name">
                      <TextInput
                        value={names[role.id] ?? role.name}
                        aria-label={localized("{n} 的名字", "Name of {n}", { n: role.name })}
                        onChange={(v) => setNames((old) => ({ ...old, [role.id]: v }))}
                        onBlur={() => rename(role)}
                        onEnter={() => rename(role)}
                      />
                      <ConfirmButton label={localized("删除", "Delete")} confirmLabel={localized("删除？", "Delete?")} variant="ghost" onConfirm={() => void remove(role)} />
                    </div>
                  ) : (
                    <div className="row-title">{role.name}</div>
                  )}
                  <div className="row-hint">{role.builtin ? localized("内置 · 管理成员、角色、环境和连接", "Built-in · Manages the team") : memberCount(holders(role))}</div>
                </td>
                {envs.map((e) => (
                  <td key={e.id}>
                    <Segmented
                      value={roleAccessOf(role, e.id)}
                      label={localized("{r} 在 {e}", "{r} in {e}", { r: role.name, e: e.name })}
                      options={cells.map((c) => ({ ...c, disabled: !canEdit || role.builtin === true }))}
                      onChange={(access) => void save(withAccess(role, envIds, e.id, access))}
                    />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {canEdit ? (
        adding === null ? (
          <Button size="sm" variant="secondary" icon="plus" onClick={() => setAdding("")}>
            {localized("新角色", "New role")}
          </Button>
        ) : (
          <div className="row-actions">
            <TextInput value={adding} onChange={setAdding} autoFocus placeholder={localized("角色名，如 Analyst", "Role name, e.g. Analyst")} aria-label={localized("角色名", "Role name")} onEnter={() => void add()} />
            <Button size="sm" disabled={!adding.trim()} onClick={() => void add()}>
              {localized("添加", "Add")}
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setAdding(null)}>
              {localized("取消", "Cancel")}
            </Button>
            <span className="row-hint">{localized("新角色默认看不到任何环境", "New roles start with no environment access")}</span>
          </div>
        )
      ) : null}
      <p className="row-hint">
        {localized(
          "「只读」成员只拿得到连接的只读账号。某个连接没填只读账号时，这些成员只能用读写账号连，这时只读靠 app 判断，界面上会标「软只读」。降权或收回环境时，受影响的环境会自动换新密钥。",
          'Read-only members only get a connection\'s read-only account. If a connection has none, they connect with the read-write account; read-only is then enforced by the app and marked "Soft read-only". Downgrading a role or taking an environment away gives the affected environments new keys automatically.',
        )}
      </p>
      <div className="mg-head">
        <span className="row-title">{localized("能力", "Capabilities")}</span>
        <span className="row-hint">· {localized("独立于环境的开关", "Switches that apply in every environment")}</span>
      </div>
      <div className="group">
        {roles.map((role) => (
          <div className="row" key={role.id}>
            <div className="row-main">
              <div className="row-title">
                {role.name} {role.builtin ? <Pill>{localized("内置", "Built-in")}</Pill> : null}
              </div>
              <div className="row-hint">
                {role.builtin
                  ? localized("所有能力", "All capabilities")
                  : `${memberCount(holders(role))} · ${role.export ? localized("导出数据：可以", "Can export data") : localized("导出数据：不可以", "Can't export data")}`}
              </div>
            </div>
            <Switch
              checked={role.builtin === true || role.export === true}
              disabled={!canEdit || role.builtin === true}
              label={localized("{n} 导出数据", "{n}: export data", { n: role.name })}
              onChange={(v) => void save({ ...role, export: v })}
            />
          </div>
        ))}
      </div>
      <p className="row-hint">
        {localized(
          "「导出数据」控制结果区的导出按钮；只能在有读权限的环境里导出，导出有单独的行数上限，开了审计时每次导出都会写进审计（设置 → 这个团队 → 审计）。Agent 和 MCP 没有导出工具。",
          '"Export data" controls the Export button in results. Exports only work in environments the role can read, have their own row limit, and with the audit log on, every export is recorded in it (Settings → This team → Audit). The Agent and MCP have no export tool.',
        )}{" "}
        <Button size="sm" variant="link" onClick={() => settings("audit")}>
          {localized("审计", "Audit")}
        </Button>
      </p>
      <RoleEnvironments envs={envs} admin={admin} raiseOnly={controls.limit("env.save", "guards")} />
    </div>
  );
}
