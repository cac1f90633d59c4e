// The settings dialog over the shell, open while the navigation names a pane.

import { pageMode } from "../client";
import { localized, useLanguage } from "../i18n/lang";
import { SettingsFrame, type SettingsPaneDef } from "../kit";
import { useAppStore } from "../state/appStore";
import { closeSettings, navigation, settings } from "../state/navigation";
import "./settings.css";
import { AccountPane } from "./AccountPane";
import { AgentToolsPane } from "./AgentToolsPane";
import { AppearancePane } from "./AppearancePane";
import { McpPane } from "./mcp/McpPane";
import { DictationPane } from "./DictationPane";
import { DevicesPane } from "./DevicesPane";
import { MembersPane } from "./MembersPane";
import { AuditPane } from "./AuditPane";
import { RolesPane } from "./RolesPane";
import { TeamPane } from "./TeamPane";
import { QueriesPane } from "./QueriesPane";
import { UpdatesPane } from "./UpdatesPane";
import { updateStatus } from "./updateStatus";
import { ClaudeAccountsPane } from "./ClaudeAccountsPane";
import { ClaudeCodePane, ModelsPane } from "./ModelsPanes";

export function SettingsOverlay() {
  useLanguage();
  const { pane } = navigation.use();
  const { app, tree } = useAppStore();
  const update = updateStatus.use();
  if (!pane || !tree) return null;
  const ws = tree.workspace;
  const signedIn = app?.account?.signedIn === true;
  const team = ws.kind === "team";
  const tablet = pageMode.isRemote;
  const spaceName = team ? ws.name : signedIn ? localized("个人", "Personal") : localized("这台电脑", "This computer");
  const panes: SettingsPaneDef[] = [
    { id: "team", scope: "team", label: team ? localized("团队", "Team") : spaceName, render: () => <TeamPane /> },
    ...(team ? [{ id: "members", scope: "team" as const, label: localized("成员", "Members"), render: () => <MembersPane /> }] : []),
    ...(team ? [{ id: "roles", scope: "team" as const, label: localized("角色与权限", "Roles & permissions"), render: () => <RolesPane /> }] : []),
    ...(team ? [{ id: "audit", scope: "team" as const, label: localized("审计", "Audit"), render: () => <AuditPane /> }] : []),
    {
      id: "apps",
      scope: "team",
      label: localized("连接的应用", "Connected apps"),
      title: team ? localized("连到 {n} 的应用", "Apps connected to {n}", { n: ws.name }) : undefined,
      render: () => <McpPane face="apps" />,
    },
    {
      id: "claude",
      scope: "team",
      label: localized("Claude 账号", "Claude accounts"),
      title: team ? localized("{n} 的 Claude 账号", "Claude accounts for {n}", { n: ws.name }) : undefined,
      render: () => <ClaudeAccountsPane />,
    },
    { id: "dictation", scope: "team", label: localized("听写词汇", "Dictation words"), render: () => <DictationPane /> },
    { id: "account", scope: "you", label: localized("Solvance 账号", "Solvance account"), render: () => <AccountPane /> },
    { id: "queries", scope: "you", label: localized("查询", "Queries"), render: () => <QueriesPane /> },
    { id: "models", scope: "you", label: localized("模型", "Models"), render: () => <ModelsPane /> },
    {
      id: "claude-code",
      scope: "computer",
      label: "Claude Code",
      render: () => (
        <>
          <ClaudeCodePane />
          <AgentToolsPane />
        </>
      ),
    },
    { id: "mcp", scope: "computer", label: localized("MCP 与 CLI", "MCP & CLI"), render: () => <McpPane face="server" /> },
    { id: "devices", scope: "computer", label: localized("平板", "Tablets"), render: () => <DevicesPane /> },
    {
      id: "updates",
      scope: "computer",
      label: tablet ? localized("关于", "About") : localized("更新", "Updates"),
      dot: !tablet && update.supported && update.state === "available",
      dotTitle: localized("有新版本", "An update is available"),
      render: () => <UpdatesPane />,
    },
    { id: "appearance", scope: "device", label: localized("外观与语言", "Appearance & language"), render: () => <AppearancePane /> },
  ];
  return (
    <SettingsFrame
      panes={panes}
      key={`${tree.workspace.id}`}
      pane={panes.some((p) => p.id === pane) ? pane : "team"}
      onPane={settings}
      onClose={closeSettings}
      spaceName={spaceName}
      context={{ teamName: ws.kind === "team" ? ws.name : null, formerTeam: false, signedIn, computerName: null }}
    />
  );
}
