// The settings dialog over the shell, open while the navigation names a pane.

import { localized, useLanguage } from "../i18n/lang";
import { SettingsFrame, type SettingsPaneDef } from "../kit";
import { useAppStore } from "../state/appStore";
import { closeSettings, navigation, settings } from "../state/navigation";
import { AppearancePane } from "./AppearancePane";
import { ClaudeAccountsPane } from "./ClaudeAccountsPane";
import { ClaudeCodePane, ModelsPane } from "./ModelsPanes";

function TeamPane() {
  const ws = useAppStore().tree?.workspace;
  if (!ws) return null;
  return (
    <div className="mg-pane">
      <div className="group">
        <div className="row">
          <div className="row-title">{ws.name}</div>
          <div className="row-hint">
            {ws.kind === "team"
              ? localized("{n} 位成员", "{n} members", { n: ws.memberCount ?? 0 })
              : localized("个人工作区", "Personal workspace")}
          </div>
        </div>
      </div>
    </div>
  );
}

export function SettingsOverlay() {
  useLanguage();
  const { pane } = navigation.use();
  const { app, tree } = useAppStore();
  if (!pane || !tree) return null;
  const ws = tree.workspace;
  const panes: SettingsPaneDef[] = [
    { id: "team", scope: "team", label: localized("概览", "Overview"), render: () => <TeamPane /> },
    { id: "appearance", scope: "device", label: localized("外观与语言", "Appearance & language"), render: () => <AppearancePane /> },
    { id: "claude", scope: "you", label: localized("Claude 账号", "Claude accounts"), render: () => <ClaudeAccountsPane /> },
    { id: "claude-code", scope: "computer", label: "Claude Code", render: () => <ClaudeCodePane /> },
    { id: "models", scope: "computer", label: localized("模型与端点", "Models & endpoints"), render: () => <ModelsPane /> },
  ];
  const signedIn = app?.account?.signedIn === true;
  const spaceName = ws.kind === "team" ? ws.name : signedIn ? localized("个人", "Personal") : localized("这台电脑", "This computer");
  return (
    <SettingsFrame
      panes={panes}
      pane={panes.some((p) => p.id === pane) ? pane : "team"}
      onPane={settings}
      onClose={closeSettings}
      spaceName={spaceName}
      context={{ teamName: ws.kind === "team" ? ws.name : null, formerTeam: false, signedIn, computerName: null }}
    />
  );
}
