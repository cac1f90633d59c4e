// The review of access that reached the cloud without an Admin's signature: a banner over the
// members while the policy waits for review, and the dialog that lists each change and confirms
// them. Until confirmed, this device keeps handing out keys by the access signed before.

import { useCallback, useEffect, useState } from "react";
import { onCoreEvent, pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { joinNames } from "../i18n/format";
import { localized } from "../i18n/lang";
import { Alert, Avatar, Button, ConfirmationDialog, toast, useDialogAction } from "../kit";
import { ComputerOnlyNotice } from "./ComputerOnlyNotice";
import type { Access } from "./teamRoles";

export interface PolicyChange {
  memberId: string;
  name?: string | null;
  email?: string | null;
  admin?: boolean;
  roleBefore?: string | null;
  roleNow?: string | null;
  envs?: readonly { envId: string; envName: string; before: Access; now: Access }[];
  export?: boolean;
}

export interface PolicyStatus {
  state: "ok" | "review";
  changes: PolicyChange[];
  digest?: string | null;
}

const LEVEL: Record<Access, [string, string]> = { write: ["读写", "Read & write"], read: ["只读", "Read"], none: ["无", "None"] };
const level = (access: Access) => localized(...(LEVEL[access] ?? LEVEL.none));
const changeWho = (c: PolicyChange) => c.name?.trim() || c.email || "";

/** One change in words: becoming an Admin, or the role, environment and export changes joined by " · ". */
export function changeText(c: PolicyChange): string {
  if (c.admin) return localized("成为 Admin（原来：{was}）", "Becomes an Admin (was {was})", { was: c.roleBefore || localized("没有角色", "no role") });
  const parts: string[] = [];
  if (c.roleBefore !== c.roleNow) parts.push(localized("角色：{was} → {now}", "Role: {was} → {now}", { was: c.roleBefore || localized("新成员", "new member"), now: c.roleNow ?? "" }));
  for (const e of c.envs ?? []) parts.push(`${e.envName}: ${level(e.before)} → ${level(e.now)}`);
  if (c.export) parts.push(localized("可以导出", "Can export"));
  return parts.join(" · ");
}

function ReviewDialog({ status, onClose, onConfirmed }: { status: PolicyStatus; onClose: () => void; onConfirmed: (next: PolicyStatus) => void }) {
  const { busy, error, run } = useDialogAction();
  const confirm = () =>
    run(async () => {
      const next = await rpcCall<PolicyStatus>("team.policyConfirm", { digest: status.digest });
      toast("ok", () => localized("已确认，新的权限已生效", "Confirmed. The new access is in effect"));
      onConfirmed(next);
    }, errorText);
  return (
    <ConfirmationDialog
      narrow
      className="policy-review-dialog"
      title={localized("核对角色变更", "Review role changes")}
      sub={localized("这些权限是在云端加上的，没有 Admin 的签名", "This access was added in the cloud without an Admin's signature")}
      onClose={onClose}
      busy={busy}
      error={error}
      cancelLabel={localized("先不确认", "Not now")}
      confirmLabel={localized("确认这些变更", "Confirm these changes")}
      confirmDisabled={!status.digest}
      onConfirm={() => void confirm()}
    >
      <div className="group">
        {status.changes.map((c) => (
          <div className="row" key={c.memberId}>
            <Avatar name={changeWho(c)} />
            <div className="row-main">
              <div className="row-title">{changeWho(c)}</div>
              <div className="row-hint">{changeText(c)}</div>
            </div>
          </div>
        ))}
      </div>
      <p className="row-hint">
        {localized(
          "只确认你自己或另一位 Admin 做过的变更。如果没有人改过，不要确认：说明有人在云端改了团队的角色，请联系 Solvance 支持。",
          "Only confirm changes that you or another Admin made. If nobody did, don't confirm: someone changed the team's roles in the cloud. Contact Solvance support.",
        )}
      </p>
    </ConfirmationDialog>
  );
}

/** The review banner of the members pane (Admins); `onConfirmed` reloads the members. */
export function PolicyBanner({ admin, device, onConfirmed }: { admin: boolean; device: string; onConfirmed: () => void }) {
  const [status, setStatus] = useState<PolicyStatus | null>(null);
  const [reviewing, setReviewing] = useState(false);
  const load = useCallback(() => {
    if (!admin) return setStatus(null);
    rpcCall<PolicyStatus>("team.policy").then(setStatus, () => undefined);
  }, [admin]);
  useEffect(() => {
    load();
    return onCoreEvent("policy", load);
  }, [load]);
  if (status?.state !== "review") return null;
  const who = joinNames(status.changes.map(changeWho).filter(Boolean));
  return (
    <>
      <Alert tone="warning">
        <div className="row-title">{localized("角色或权限被改过，还没有 Admin 确认", "Roles changed without an Admin's confirmation")}</div>
        <div className="row-hint">
          {localized(
            "云端的角色或成员角色给了 {who} 更多权限，但没有 Admin 签名。在确认之前，这台 {device} 照旧按原来的权限发密钥。",
            "The cloud's roles or members' roles give {who} more access, without an Admin's signature. Until you confirm, this {device} keeps handing out keys by the access they had before.",
            { who, device },
          )}
        </div>
        <Button size="sm" variant="secondary" onClick={() => setReviewing(true)}>
          {localized("核对并确认…", "Review and confirm…")}
        </Button>
      </Alert>
      {reviewing && pageMode.isRemote ? <ComputerOnlyNotice title={localized("核对角色变更", "Review role changes")} onClose={() => setReviewing(false)} /> : null}
      {reviewing && !pageMode.isRemote ? (
        <ReviewDialog
          status={status}
          onClose={() => setReviewing(false)}
          onConfirmed={(next) => {
            setStatus(next);
            setReviewing(false);
            onConfirmed();
          }}
        />
      ) : null}
    </>
  );
}
