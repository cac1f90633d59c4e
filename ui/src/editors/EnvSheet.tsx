// The environment sheet: create or edit an environment (name, protection, TLS, AI policy) and
// delete it after its name is typed.

import { useState } from "react";
import { rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { countNoun } from "../i18n/format";
import { isEnglish, localized } from "../i18n/lang";
import { Alert, Button, Field, Icon, Segmented, Sheet, SteadyBlock, Switch, TextChoice, TextInput, toast, useDialogAction } from "../kit";
import { reloadTree, useAppStore } from "../state/appStore";
import { close } from "../state/navigation";
import { policyWidth, useTabletControls } from "../tablet/tabletControls";
import { formFromNode } from "./connForm";
import { canDeleteEnv, envFormFromNode, envRecord, newEnvForm, pickPolicy, setProtected, tlsWarning, validateEnvName, type AiPolicy, type EnvForm } from "./envForm";
import { NotFoundSheet } from "./NotFoundSheet";

export const POLICIES: { value: AiPolicy; label: [string, string]; hint: [string, string] }[] = [
  {
    value: "full",
    label: ["结构 + 数据", "Schema + data"],
    hint: [
      "Agent 可以看结构，也可以跑只读查询看数据（比如看某个字段实际有哪些值）。普通环境的默认。",
      "The Agent can see the schema and also run read-only queries on the data (to check which values a column actually holds, say). The default for unprotected environments.",
    ],
  },
  {
    value: "schema",
    label: ["仅结构", "Schema only"],
    hint: [
      "Agent 只能看表结构，不能读数据：query 工具和「问问这批数据」都关掉。受保护环境的默认，适合有个人信息或支付数据的库。",
      'The Agent only sees the table structure and can\'t read data: the query tool and "Ask about this data" are turned off. The default for protected environments; good for databases with personal or payment data.',
    ],
  },
  { value: "off", label: ["关闭", "Off"], hint: ["内置 Agent 和 MCP 都不能访问这个环境。", "Neither the built-in Agent nor MCP can access this environment."] },
];

export function EnvSheet({ id }: { id: string | null }) {
  const { tree } = useAppStore();
  const env = id ? (tree?.envs.find((e) => e.id === id) ?? null) : null;
  const ws = tree?.workspace;
  const editable = ws?.kind === "personal" || ws?.isAdmin === true;
  const saved: EnvForm | null = env ? envFormFromNode(env) : null;
  const [form, setForm] = useState<EnvForm>(saved ?? newEnvForm());
  const [typed, setTyped] = useState("");
  const action = useDialogAction();
  // On a tablet a saved environment's guards may be raised, never lowered, and a protected one
  // is deleted on the computer only.
  const controls = useTabletControls(ws?.id);
  const raiseOnly = saved ? controls.limit("env.save", "guards") : null;
  const deleteRefusal = env?.protected ? controls.limit("env.delete", "id") : null;
  if (id && !env)
    return <NotFoundSheet title={localized("找不到这个环境", "Environment not found")} text={localized("它可能刚被删除了。", "It may have just been deleted.")} hint={localized("环境会随团队同步更新。", "Environments update as the team syncs.")} />;

  const dirty = JSON.stringify({ ...form, picked: false, autoSwitched: false }) !== JSON.stringify(saved ?? newEnvForm());
  const policyAt = POLICIES.findIndex((p) => p.value === form.aiPolicy);
  // Each policy's hint takes the room of the longest, so the buttons below stay put.
  const unknownPolicy = localized("这个环境存的 AI 策略「{p}」这个版本不认识：不选就保持原样。", 'This environment\'s stored AI policy "{p}" is not one this version knows. It stays as it is unless you pick one.', { p: String(env?.aiPolicy ?? "") });
  const hints = POLICIES.map((p) => localized(p.hint[0], p.hint[1]));
  const policyHint = <TextChoice texts={policyAt >= 0 ? hints : [...hints, unknownPolicy]} shown={policyAt >= 0 ? policyAt : hints.length} />;
  const nonTls = env ? env.connections.filter((c) => formFromNode(c).tls !== "require").length : 0;
  const sub = !editable
    ? localized("只有 Admin 能修改环境属性。", "Only Admins can change environment settings.")
    : ws?.kind === "personal"
      ? localized("只影响这台电脑上的个人工作区。", "Only affects the personal workspace on this computer.")
      : localized(
          "环境属性对所有成员生效，界面、内置 Agent 和 MCP 都按这里执行，改了立即生效。",
          "Applies to every member. The UI, the built-in Agent and MCP all follow these settings, and changes take effect immediately.",
        );

  const save = () =>
    action.run(async () => {
      const problem = validateEnvName(form.name);
      if (problem) throw new Error(problem);
      const name = form.name.trim();
      await rpcCall("env.save", { env: envRecord(form, env?.id ?? null) });
      await reloadTree().catch(() => undefined);
      toast("ok", () => env ? localized("已保存 {n}", "Saved {n}", { n: name }) : localized("已新建环境 {n}", "Created environment {n}", { n: name }));
      close();
    }, errorText);
  const remove = () =>
    action.run(async () => {
      await rpcCall("env.delete", { id: env!.id });
      await reloadTree().catch(() => undefined);
      toast("ok", () => localized("已删除环境 {n}", "Deleted environment {n}", { n: env!.name }));
      close();
    }, errorText);

  const protectNote =
    form.protected && form.aiPolicy === "schema" && form.autoSwitched
      ? localized(
          "受保护环境默认「仅结构」：Agent 和 MCP 看不到数据。要让它们读数据，选「结构 + 数据」。",
          "Protected environments default to Schema only: the Agent and MCP can't read data. Pick Schema + data if they should.",
        )
      : env?.protected && saved?.aiPolicy === "full" && form.protected && form.aiPolicy === "full"
        ? localized(
            "这个受保护环境允许 Agent 和 MCP 读数据。新的受保护环境默认「仅结构」；这里保持你原来的选择，要改就选「仅结构」。",
            "This protected environment lets the Agent and MCP read data. New protected environments default to Schema only; this one keeps what you chose. Pick Schema only to change it.",
          )
        : null;
  const count = env ? env.connections.length : 0;
  const tunnels = env ? env.tunnels.length : 0;

  return (
    <Sheet
      narrow
      title={
        env ? (
          <>
            {form.protected ? <Icon name="lock" size={14} /> : null} {localized("编辑环境 · {n}", "Edit environment · {n}", { n: env.name })}
          </>
        ) : (
          localized("新建环境", "New environment")
        )
      }
      sub={sub}
      onClose={close}
      dismissable={!dirty}
      busy={action.busy}
      error={action.error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={close} disabled={action.busy}>
            {editable ? localized("取消", "Cancel") : localized("关闭", "Close")}
          </Button>
          {editable ? (
            <Button primary busy={action.busy} onClick={() => void save()}>
              {env ? localized("保存", "Save") : localized("新建", "Create")}
            </Button>
          ) : null}
        </div>
      }
    >
      <fieldset className="sheet-form" disabled={!editable}>
        <Field label={localized("名称", "Name")}>
          <TextInput value={form.name} onChange={(name) => setForm({ ...form, name })} placeholder="test / staging / prod" onEnter={() => void save()} />
        </Field>
        <div className="form-row">
          <div>
            <div className="row-title">{localized("受保护", "Protected")}</div>
            <p className="row-hint">
              {localized(
                "写操作要输入环境名确认；通过 MCP 的写入一律逐条审批。界面上用红色和锁标出来。适合 prod。",
                "Writes need the environment name typed to confirm, and every write through MCP needs approval. Shown in red with a lock across the UI. Meant for prod.",
              )}
            </p>
          </div>
          <Switch checked={form.protected} label={localized("受保护", "Protected")} disabled={raiseOnly !== null && saved?.protected === true} onChange={(on) => setForm(setProtected(form, on, saved?.aiPolicy ?? null))} />
        </div>
        <div className="form-row">
          <div>
            <div className="row-title">{localized("要求 TLS", "Require TLS")}</div>
            <p className="row-hint">
              {localized(
                "打开后，这个环境里没有 TLS 的连接一律拒绝，给只能走加密通道的合规环境用。受保护环境建议打开。",
                "When on, any connection in this environment without TLS is refused. For compliance setups that only allow encrypted channels; recommended for protected environments.",
              )}
            </p>
          </div>
          <Switch checked={form.requireTls} label={localized("要求 TLS", "Require TLS")} disabled={raiseOnly !== null && saved?.requireTls === true} onChange={(requireTls) => setForm({ ...form, requireTls })} />
        </div>
        {form.requireTls && tlsWarning(nonTls) ? <Alert tone="warning">{tlsWarning(nonTls)}</Alert> : null}
        {/* A note that goes when another policy is picked leaves its room: Create stays put. */}
        <SteadyBlock className="sheet-form-group">
          <Field label={localized("AI 策略", "AI policy")} hint={policyHint}>
            <Segmented value={form.aiPolicy ?? ("" as AiPolicy)} label={localized("AI 策略", "AI policy")} onChange={(v) => setForm(pickPolicy(form, v))} options={POLICIES.map((p) => ({ value: p.value, label: localized(p.label[0], p.label[1]), disabled: raiseOnly !== null && policyWidth(p.value) > policyWidth(saved?.aiPolicy ?? "full") }))} />
          </Field>
          {raiseOnly ? <p className="on-computer">{raiseOnly.message}</p> : null}
          {protectNote ? <Alert tone="info">{protectNote}</Alert> : null}
        </SteadyBlock>
      </fieldset>
      {env && editable ? (
        <div className="danger-zone">
          <div className="row-title">{localized("删除环境", "Delete environment")}</div>
          <p className="row-hint">
            {isEnglish()
              ? `Deleting it also deletes its ${countNoun(count, "connection")} and ${countNoun(tunnels, "tunnel")}. In a team, every member loses the environment. The databases themselves are not affected. Type its name to confirm.`
              : `删除后，其中的 ${count} 个连接和 ${tunnels} 条隧道也一起删除；团队里每个成员都会失去这个环境。数据库本身不受影响。输入环境名确认。`}
          </p>
          <div className="danger-row">
            <TextInput value={typed} onChange={setTyped} placeholder={env.name} aria-label={localized("输入环境名确认", "Type the environment name to confirm")} />
            <Button variant="danger" disabled={!canDeleteEnv(typed, env.name) || action.busy || deleteRefusal !== null} title={deleteRefusal?.message} onClick={() => void remove()}>
              {localized("删除环境", "Delete environment")}
            </Button>
          </div>
          {deleteRefusal ? <p className="on-computer">{deleteRefusal.message}</p> : null}
        </div>
      ) : null}
    </Sheet>
  );
}
