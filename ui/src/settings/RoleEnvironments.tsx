// The environments of a team as the roles pane shows them: protected or not, the AI policy, and
// a way into each environment's sheet. Each switch saves the environment as it stands with that
// one change.

import { useState } from "react";
import { rpcCall } from "../client";
import { POLICIES } from "../editors/EnvSheet";
import { envFormFromNode, envRecord } from "../editors/envForm";
import { errorText } from "../i18n/errorText";
import { countNoun } from "../i18n/format";
import { isEnglish, localized } from "../i18n/lang";
import { Button, EnvTag, Segmented, Switch, toast } from "../kit";
import { reloadTree } from "../state/appStore";
import { open } from "../state/navigation";
import type { EnvNode } from "../state/types";
import { policyWidth, type FieldLimit } from "../tablet/tabletControls";

const connCount = (n: number) => (isEnglish() ? countNoun(n, "connection") : `${n} 个连接`);

/** `raiseOnly`: on a tablet a guard may be raised here, never lowered (protection off, a wider AI policy). */
export function RoleEnvironments({ envs, admin, raiseOnly }: { envs: EnvNode[]; admin: boolean; raiseOnly: FieldLimit | null }) {
  const [saving, setSaving] = useState<string | null>(null);
  const save = async (env: EnvNode, change: { protected?: boolean; aiPolicy?: string }) => {
    setSaving(env.id);
    try {
      await rpcCall("env.save", { env: { ...envRecord(envFormFromNode(env), env.id), ...change } });
      await reloadTree();
    } catch (failure) {
      toast("error", errorText(failure));
    } finally {
      setSaving(null);
    }
  };
  return (
    <>
      <div className="mg-head">
        <span className="row-title">{localized("环境", "Environments")}</span>
        {admin ? (
          <Button size="sm" variant="secondary" icon="plus" onClick={() => open({ kind: "env" })}>
            {localized("新环境", "New environment")}
          </Button>
        ) : null}
      </div>
      <div className="group">
        {envs.map((env) => {
          const off = !admin || saving === env.id;
          const policy = env.aiPolicy ?? "full";
          const lowers = (aiPolicy: string) => raiseOnly !== null && policyWidth(aiPolicy) > policyWidth(policy);
          return (
            <div className="row role-env-row" data-wrap="" key={env.id}>
              <div className="row-main">
                <div className="row-title">
                  <EnvTag name={env.name} protected={env.protected} />
                </div>
                <div className="row-hint">
                  {env.protected ? localized("受保护：写操作要输入环境名确认，MCP 写入逐条审批", "Protected: confirm writes by name, approve MCP writes") : localized("普通环境", "Standard environment")}
                  {env.requireTls ? localized(" · 要求 TLS", " · Requires TLS") : ""} · {connCount(env.connections.length)}
                </div>
              </div>
              <div className="row-actions">
                <Switch label={localized("受保护", "Protected")} checked={env.protected === true} disabled={off || (raiseOnly !== null && env.protected === true)} onChange={(on) => void save(env, { protected: on })} />
                <span className="row-hint">{localized("受保护", "Protected")}</span>
                <span className="row-hint">AI</span>
                <Segmented
                  value={policy}
                  label={localized("{e} 的 AI 策略", "AI policy of {e}", { e: env.name })}
                  options={POLICIES.map((p) => ({ value: p.value, label: localized(...p.label), disabled: off || lowers(p.value) }))}
                  onChange={(aiPolicy) => void save(env, { aiPolicy })}
                />
                <Button size="sm" variant="ghost" disabled={!admin} onClick={() => open({ kind: "env", id: env.id })}>
                  {localized("编辑环境", "Edit environment")}
                </Button>
              </div>
            </div>
          );
        })}
      </div>
      {raiseOnly && envs.some((env) => env.protected || policyWidth(env.aiPolicy ?? "full") < 2) ? <p className="on-computer">{raiseOnly.message}</p> : null}
      <p className="row-hint">
        {localized(
          "AI 策略「仅结构」：Agent 只能看表结构，不能读数据（query 工具和「问问这批数据」都关掉），适合有个人信息或支付数据的库。「关闭」：内置 Agent 和 MCP 都不能访问这个环境。",
          'With the AI policy "Schema only", the Agent can see the table structure but can\'t read data (the query tool and "Ask about this data" are off), which suits databases with personal or payment data. With "Off", neither the built-in Agent nor MCP can access the environment.',
        )}
      </p>
    </>
  );
}
