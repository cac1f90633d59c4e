// The open sidebar: brand, section and settings buttons, the workspace switcher, then the
// connections (or, in the Agent section, the Ask sessions).

import { AskSessions } from "../agent/AskScreen";
import { localized } from "../i18n/lang";
import { IconButton, shortcutLabel } from "../kit";
import { settings } from "../state/navigation";
import { ConnectionsTree } from "../tree/ConnectionsTree";
import { agentTitle, chooseSection, useAgentsBusy, type Section } from "./Rail";
import { Switcher } from "./Switcher";

export function Sidebar({ section, hint, mac }: { section: Section; hint: boolean; mac: boolean }) {
  const busy = useAgentsBusy();
  const agentButtonTitle =
    section === "agents"
      ? localized("回到查询（{k}）", "Back to the queries ({k})", { k: shortcutLabel({ key: "e", shift: true }) })
      : agentTitle();
  return (
    <aside className="sui-sidebar">
      {mac ? <div className="lanx-lights" data-drag-region="" /> : null}
      <div className="sui-sidebar-head">
        <img className="sui-brand-logo" src="/lanternix.svg" width={22} height={22} alt="" />
        <span className="sui-sidebar-title">Lanternix</span>
        <span className="sui-spacer" />
        <div className="sui-sidebar-actions">
          <IconButton icon="agent" label={agentButtonTitle} pressed={section === "agents"} dot={busy} data-busy={busy ? "" : undefined} onClick={() => chooseSection(section === "agents" ? "connections" : "agents")} />
          <IconButton icon="settings" label={localized("设置：团队、你、这台电脑、这个设备", "Settings: the team, you, this computer, this device")} onClick={() => settings("team")} />
        </div>
      </div>
      <Switcher showHint={hint} />
      <div className="sui-sidebar-body">
        {section === "agents" ? <AskSessions /> : <ConnectionsTree />}
      </div>
    </aside>
  );
}
