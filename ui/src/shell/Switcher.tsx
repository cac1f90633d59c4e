// The workspace switcher fed with the workspace list; switching keeps the current tabs first.

import { useCallback, useEffect, useState } from "react";
import { onCoreEvent, pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { localized } from "../i18n/lang";
import { toast, WorkspaceSwitcher, type MenuEntry, type SpaceItem } from "../kit";
import { reloadApp, useAppStore } from "../state/appStore";
import { signInAccount } from "../settings/AccountPane";
import { accountFreshener, openLink } from "../state/links";
import { open, settings } from "../state/navigation";
import { invitations, loadInvitations } from "../invites/invites";
import { switchWorkspace } from "../tabs/tabStore";

const MANAGE_TEAMS = "https://solvance.com/teams";

interface WsListItem {
  id: string;
  kind: "personal" | "team";
  scope?: string;
  name: string;
  role?: string;
  memberCount?: number;
}

export function toSpaces(list: WsListItem[]): SpaceItem[] {
  const personal = list.filter((w) => w.kind === "personal" && w.scope !== "computer");
  const computer = list.filter((w) => w.scope === "computer");
  const teams = list.filter((w) => w.kind === "team" && w.scope !== "computer");
  return [
    ...personal.map<SpaceItem>((w) => ({ id: w.id, kind: "personal", name: localized("个人", "Personal"), sub: localized("你的 · 在这台电脑上", "Yours · on this computer") })),
    ...computer.map<SpaceItem>((w) => ({ id: w.id, kind: "computer", name: localized("这台电脑", "This computer"), sub: localized("未登录时使用的空间", "used while signed out") })),
    ...teams.map<SpaceItem>((w) => ({
      id: w.id,
      kind: "team",
      name: w.name,
      role: w.role,
      title: localized("{n} · {c} 位成员 · 你是 {r}", "{n} · {c} members · your role: {r}", { n: w.name, c: w.memberCount ?? 0, r: w.role ?? "" }),
    })),
  ];
}

/** The switcher's actions below the spaces, in their order. */
export function switcherActions(a: { team: string | null; invites: number; claudeInstalled: boolean; signedIn: boolean; tablet: boolean }): MenuEntry[] {
  const entries: MenuEntry[] = [
    {
      label: localized("给你的邀请", "Invites for you"),
      icon: "inbox",
      badge: a.invites > 0 ? String(a.invites) : undefined,
      action: () => open({ kind: "workspace", view: "invites" }),
    },
  ];
  if (a.team !== null)
    entries.push({
      label: localized("团队设置…", "Team settings…"),
      icon: "settings",
      title: localized("设置 → 这个团队 · {n}", "Settings → This team · {n}", { n: a.team }),
      action: () => settings("team"),
    });
  if (a.claudeInstalled) entries.push({ label: localized("Claude 账号…", "Claude accounts…"), icon: "you", action: () => settings("claude") });
  if (a.signedIn) {
    entries.push({
      label: localized("新建团队…", "New team…"),
      icon: "plus",
      disabled: a.tablet,
      title: a.tablet ? localized("新建团队工作区只能在电脑上做", "New team workspaces are made on the computer") : undefined,
      action: () => open({ kind: "workspace", view: "create" }),
    });
    if (!a.tablet) entries.push({ label: localized("用恢复码接管…", "Use recovery code…"), icon: "lock", action: () => open({ kind: "workspace", view: "recover" }) });
  }
  return entries;
}

export function Switcher({ compact, showHint }: { compact?: boolean; showHint?: boolean }) {
  const { app, tree } = useAppStore();
  const current = tree?.workspace;
  const [list, setList] = useState<WsListItem[] | null>(null);
  const reload = useCallback(() => {
    rpcCall<WsListItem[]>("ws.list").then(setList, () => undefined);
  }, []);
  const invites = invitations.use();
  useEffect(() => {
    reload();
    const offs = ["workspaces", "workspace", "account"].map((name) => onCoreEvent(name, reload));
    return () => offs.forEach((off) => off());
  }, [reload]);

  const signedIn = app?.account?.signedIn === true;
  const [signingIn, setSigningIn] = useState(false);
  const signIn = useCallback(() => signInAccount(setSigningIn, (text) => toast("error", text)), []);

  const spaces = toSpaces(list ?? (current ? [{ id: current.id, kind: current.kind, name: current.name, role: current.role }] : []));
  const onSwitch = useCallback(async (id: string) => {
    try {
      await switchWorkspace(id);
      await reloadApp();
      const name = toSpaces(list ?? []).find((s) => s.id === id)?.name ?? id;
      toast("ok", () => localized("已切换到 {n}", "Switched to {n}", { n: name }));
    } catch (error) {
      toast("error", errorText(error));
    }
  }, [list]);

  if (!current) return null;
  return (
    <div
      className="sui-switcher-slot"
      onPointerDown={() => {
        accountFreshener.ask("open");
        reload();
        void loadInvitations();
      }}
    >
      <WorkspaceSwitcher
        spaces={spaces}
        currentId={current.id}
        onSwitch={(id) => void onSwitch(id)}
        compact={compact}
        showHint={showHint}
        signedIn={signedIn}
        signingIn={signingIn}
        onSignIn={() => void signIn()}
        manageTeams={signedIn ? { action: () => void openLink(MANAGE_TEAMS) } : undefined}
        extra={switcherActions({
          team: current.kind === "team" ? current.name : null,
          invites: invites.length,
          claudeInstalled: (app?.claude as { installed?: boolean } | undefined)?.installed === true,
          signedIn,
          tablet: pageMode.isRemote,
        })}
      />
    </div>
  );
}
