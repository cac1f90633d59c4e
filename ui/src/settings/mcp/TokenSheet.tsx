// The new personal token sheet: name, access, read-only, write approval and expiry; once created
// it shows the token this one time with its set-up snippet and closes only through Done.

import { useState } from "react";
import { rpcCall } from "../../client";
import { errorText } from "../../i18n/errorText";
import { localized, useLanguage } from "../../i18n/lang";
import { Button, CopyButton, Dialog, EnvTag, Field, Segmented, Switch, TextInput } from "../../kit";
import type { EnvNode } from "../../state/types";
import { CLIENT_LABELS, MCP_CLIENTS, placeText, snippet, type McpClient, type McpToken } from "./mcpTexts";

export interface TokenChoices {
  follow: boolean;
  picked: string[];
  readOnly: boolean;
  approve: boolean;
}

/** What the switches show for the environments in scope: forced read-only, forced approval. */
export function tokenRules(envs: readonly EnvNode[], choices: TokenChoices) {
  const scope = choices.follow ? envs : envs.filter((e) => choices.picked.includes(e.id));
  const onlyRead = scope.length > 0 && scope.every((e) => e.access !== "write");
  const readOnly = onlyRead || choices.readOnly;
  const allProtected = scope.length > 0 && scope.every((e) => e.protected);
  return { onlyRead, readOnly, approveForced: readOnly || allProtected, allProtected, approve: readOnly || allProtected || choices.approve };
}

export function tokenDeviceName(platform: string | undefined): string {
  const device = !platform || platform === "mac" ? "MacBook" : localized("电脑", "PC");
  return localized("Claude Code（{d}）", "Claude Code ({d})", { d: device });
}

const EXPIRIES = [
  { value: "30", label: ["30 天", "30 days"] },
  { value: "90", label: ["90 天", "90 days"] },
  { value: "365", label: ["1 年", "1 year"] },
  { value: "never", label: ["永不过期", "Never"] },
] as const;

export function TokenSheet({ envs, platform, url, onClose, onCreated }: { envs: EnvNode[]; platform?: string; url: string; onClose: () => void; onCreated: (info: McpToken) => void }) {
  useLanguage();
  const [name, setName] = useState(() => tokenDeviceName(platform));
  const [choices, setChoices] = useState<TokenChoices>({ follow: true, picked: envs.filter((e) => !e.protected).map((e) => e.id), readOnly: false, approve: true });
  const [expiry, setExpiry] = useState<string>("90");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [created, setCreated] = useState<string | null>(null);
  const [client, setClient] = useState<McpClient>("claude");
  const rules = tokenRules(envs, choices);

  const create = async () => {
    if (!name.trim()) return setError(localized("给 token 起个名字（比如用在哪台电脑、哪个客户端）", "Give the token a name (such as the computer or client it's for)"));
    if (!choices.follow && !choices.picked.length) return setError(localized("至少选一个环境", "Pick at least one environment"));
    setBusy(true);
    setError(null);
    try {
      const answer = await rpcCall<{ token: string; info: McpToken }>("mcp.tokens.create", {
        name: name.trim(),
        envIds: choices.follow ? null : choices.picked,
        readOnly: rules.readOnly,
        autoApproveWrites: !rules.readOnly && !rules.approve,
        expiresDays: expiry === "never" ? null : Number(expiry),
      });
      setCreated(answer.token);
      onCreated(answer.info);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  if (created !== null)
    return (
      <Dialog
        title={localized("token 已创建", "Token created")}
        sub={localized("只显示这一次。Lanternix 只保存它的哈希，关掉之后就看不到了。", "Shown only this once. Lanternix keeps only its hash, so once you close this you can't see it again.")}
        onClose={onClose}
        dismissable={false}
        className="token-sheet"
        footer={
          <div className="sui-dialog-actions">
            <Button primary onClick={onClose}>
              {localized("完成", "Done")}
            </Button>
          </div>
        }
      >
        <div className="token-once">
          <code className="token-text">{created}</code>
          <CopyButton text={created} />
        </div>
        <Segmented label={localized("客户端", "Client")} value={client} options={MCP_CLIENTS.map((c) => ({ value: c, label: CLIENT_LABELS[c] }))} onChange={setClient} />
        <pre className="snippet">{snippet(client, url, "lanx", created)}</pre>
        <p className="row-hint">{placeText(client, false)}</p>
      </Dialog>
    );

  return (
    <Dialog
      title={localized("新建个人 token", "New personal token")}
      sub={localized("默认和你的权限完全一致，也可以只给一部分。", "Matches your permissions exactly by default, or you can grant just a part of them.")}
      onClose={onClose}
      busy={busy}
      error={error}
      className="token-sheet"
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={onClose} disabled={busy}>
            {localized("取消", "Cancel")}
          </Button>
          <Button primary busy={busy} onClick={() => void create()}>
            {localized("创建", "Create")}
          </Button>
        </div>
      }
    >
      <Field label={localized("名字", "Name")}>
        <TextInput value={name} onChange={setName} onEnter={() => void create()} />
      </Field>
      <div className="row-title">{localized("权限", "Access")}</div>
      <Segmented
        label={localized("权限", "Access")}
        value={choices.follow ? "follow" : "custom"}
        options={[
          { value: "follow", label: localized("跟随我的权限", "Follow my permissions") },
          { value: "custom", label: localized("自定义", "Custom") },
        ]}
        onChange={(v) => setChoices({ ...choices, follow: v === "follow" })}
      />
      {!choices.follow ? (
        <div className="token-envs">
          {envs.map((e) => (
            <label key={e.id} className="token-env">
              <input
                type="checkbox"
                checked={choices.picked.includes(e.id)}
                onChange={(ev) => setChoices({ ...choices, picked: ev.target.checked ? [...choices.picked, e.id] : choices.picked.filter((id) => id !== e.id) })}
              />
              <EnvTag name={e.name} protected={e.protected} />
              <span className="row-hint">{e.access === "write" ? localized("读写", "Read-write") : localized("只读", "Read-only")}</span>
            </label>
          ))}
          <p className="row-hint">{localized("只能在你自己有权限的环境里收窄；你的角色变了，token 跟着变", "You can only narrow it within environments you can access; if your role changes, the token follows")}</p>
        </div>
      ) : null}
      <div className="row">
        <div>
          <div className="row-title">{localized("只读", "Read-only")}</div>
          <div className="row-hint">
            {rules.onlyRead
              ? localized("所选环境你都只有只读权限", "You only have read-only access to the selected environments")
              : localized("打开后，这个 token 不能写入任何环境", "When on, this token can't write to any environment")}
          </div>
        </div>
        <Switch checked={rules.readOnly} disabled={rules.onlyRead} label={localized("只读", "Read-only")} onChange={(v) => setChoices({ ...choices, readOnly: v })} />
      </div>
      <div className="row">
        <div>
          <div className="row-title">{localized("写入审批", "Approve writes")}</div>
          <div className="row-hint">
            {rules.allProtected && !rules.readOnly
              ? localized("所选环境都受保护：写入始终逐条审批", "All selected environments are protected: every write always needs approval")
              : localized("非受保护环境也逐条审批（受保护环境始终审批）", "Approve each write in unprotected environments too (protected ones always ask)")}
          </div>
        </div>
        <Switch checked={rules.approve} disabled={rules.approveForced} label={localized("写入审批", "Approve writes")} onChange={(v) => setChoices({ ...choices, approve: v })} />
      </div>
      <div className="row">
        <div className="row-title">{localized("过期", "Expires")}</div>
        <Segmented label={localized("过期", "Expires")} value={expiry} options={EXPIRIES.map((x) => ({ value: x.value, label: localized(x.label[0], x.label[1]) }))} onChange={setExpiry} />
      </div>
    </Dialog>
  );
}
