// The navigation rail shown while the sidebar is collapsed, and the section buttons it shares
// with the sidebar header.

import { runningAgents } from "../agent/conversation";
import { localized } from "../i18n/lang";
import { IconButton, shortcutLabel } from "../kit";
import { appStore, setPrefs, useAppStore } from "../state/appStore";
import { go, navigation, settings } from "../state/navigation";
import { Switcher } from "./Switcher";

export type Section = "connections" | "agents";

export function chooseSection(section: Section): void {
  if (appStore.get().app?.prefs.sidebarCollapsed) void setPrefs({ sidebarCollapsed: false }).catch(() => undefined);
  const current: Section = navigation.get().screen.name === "ask" ? "agents" : "connections";
  if (section !== current) go(section === "agents" ? { name: "ask", chat: null } : { name: "query" });
}

export function connectionsTitle(): string {
  return localized("连接：环境、数据库、查询（{k}）", "Connections: environments, databases, queries ({k})", { k: shortcutLabel({ key: "e", shift: true }) });
}

export function agentTitle(): string {
  return localized("Agent：问数据，对话记录（{k}）", "Agent: ask your data, your sessions ({k})", { k: shortcutLabel({ key: "j", shift: true }) });
}

/** Whether any agent turn runs, for the busy mark on the Agent button. */
export function useAgentsBusy(): boolean {
  return runningAgents.use().size > 0;
}

export function Rail({ section, hint }: { section: Section; hint: boolean }) {
  useAppStore();
  const busy = useAgentsBusy();
  return (
    <div className="sui-rail">
      <div className="sui-brand" title="Lanternix">
        <img src="/lanternix.svg" width={26} height={26} alt="Lanternix" />
      </div>
      <Switcher compact showHint={hint} />
      <IconButton icon="database" label={connectionsTitle()} pressed={section === "connections"} onClick={() => chooseSection("connections")} />
      <IconButton icon="agent" label={agentTitle()} pressed={section === "agents"} dot={busy} data-busy={busy ? "" : undefined} onClick={() => chooseSection("agents")} />
      <span className="sui-spacer" />
      <IconButton icon="settings" label={localized("设置：团队、你、这台电脑、这个设备", "Settings: the team, you, this computer, this device")} onClick={() => settings("team")} />
    </div>
  );
}
