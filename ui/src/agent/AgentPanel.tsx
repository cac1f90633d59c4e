// The agent's place beside the query area: a panel or a drawer, with a handle when folded.

import { localized } from "../i18n/lang";
import { IconButton, shortcutLabel } from "../kit";
import { setPrefs } from "../state/appStore";

export function AgentPanel({ drawer }: { drawer: boolean }) {
  return (
    <aside className={drawer ? "agent drawer" : "agent"} aria-label="Agent">
      <div className="agent-head">
        <strong>Agent</strong>
        <span className="sui-spacer" />
        <IconButton icon="close" size="sm" label={localized("收起（{k}）", "Fold ({k})", { k: shortcutLabel({ key: "j" }) })} onClick={() => void setPrefs({ agentOpen: false }).catch(() => undefined)} />
      </div>
      <div className="thread">
        <p className="agent-empty">{localized("用中文或英文描述你想查什么。", "Describe what you want to find.")}</p>
      </div>
    </aside>
  );
}

export function AgentHandle() {
  return (
    <button
      type="button"
      className="agent-handle"
      title={localized("打开 Agent（{k}）", "Open the Agent ({k})", { k: shortcutLabel({ key: "j" }) })}
      onClick={() => void setPrefs({ agentOpen: true }).catch(() => undefined)}
    >
      Agent
    </button>
  );
}
