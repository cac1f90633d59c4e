// The SSH tunnel tab of the connection sheet: server, user, password or private key, the host
// key trusted on first use, and the tunnel test. Secrets live only in this component's state.

import { rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { joinNames } from "../i18n/format";
import { localized } from "../i18n/lang";
import { Button, ConfirmButton, Field, Pill, RefusedHere, Segmented, SecretField, TextArea, TextInput } from "../kit";
import type { EnvNode } from "../state/types";
import type { Refusal } from "../tablet/tabletControls";
import { portDigits, validPort } from "./connForm";
import { keyKindLabel, setTunnelHost, tunnelRecord, tunnelSecrets, tunnelSecretsTyped, type TunnelForm, type TunnelSecrets } from "./tunnelForm";

export interface TestFailure {
  code: string;
  message: string;
  data?: Record<string, unknown>;
}

export type TunnelTest = { busy: true } | { ok: true; latencyMs?: number; hostKey?: string | null } | { ok: false; error: TestFailure };

export interface TunnelEditor {
  form: TunnelForm;
  saved: string;
  secrets: TunnelSecrets;
  pendingHostKey: string | null;
  test: TunnelTest | null;
}

export const tunnelChanged = (t: TunnelEditor) => JSON.stringify(t.form) !== t.saved || t.pendingHostKey !== null || tunnelSecretsTyped(t.secrets) || t.secrets.keyFile !== null;

export function failureOf(answer: unknown, error?: unknown): TestFailure {
  if (error !== undefined) {
    const e = error as { code?: string };
    return { code: e?.code ?? "internal", message: errorText(error) };
  }
  const a = (answer ?? {}) as { error?: TestFailure };
  return a.error ?? { code: "connect", message: localized("连接失败", "Connection failed") };
}

const KEY_FILTER = [{ name: localized("私钥", "Private key"), extensions: ["pem", "key", "ppk", ""] }];

interface Props {
  env: EnvNode;
  editor: TunnelEditor;
  /** Applies an edit; a test running meanwhile no longer changes the editor. */
  onEdit: (patch: Partial<TunnelEditor>) => void;
  /** Tests the tunnel as the editor holds it, trusting the given host key if any. */
  onTest: (trusting: string | null) => void;
  readOnly: boolean;
  /** Why the host key is trusted on the computer only (on a tablet); null where it may be trusted. */
  hostKeyTrust: Refusal | null;
  setFooter: (text: string | null) => void;
}

/** Tests the tunnel: the answer, or the failure as the sheet shows it. */
export async function testTunnel(editor: TunnelEditor, envId: string, pendingHostKey: string | null): Promise<TunnelTest> {
  try {
    const answer = await rpcCall<{ ok?: boolean; latencyMs?: number; hostKey?: string | null }>("tunnel.test", {
      tunnel: tunnelRecord(editor.form, envId, pendingHostKey),
      secrets: tunnelSecrets(editor.form.auth, editor.secrets),
    });
    return answer?.ok ? { ok: true, latencyMs: answer.latencyMs, hostKey: answer.hostKey ?? null } : { ok: false, error: failureOf(answer) };
  } catch (error) {
    return { ok: false, error: failureOf(null, error) };
  }
}

export function TunnelTab({ env, editor, onEdit, onTest, readOnly, hostKeyTrust, setFooter }: Props) {
  const { form, secrets, pendingHostKey, test } = editor;
  const editForm = (next: TunnelForm) => onEdit({ form: next });
  const editSecrets = (next: Partial<TunnelSecrets>) => onEdit({ secrets: { ...secrets, ...next } });
  const runTest = (trusting: string | null) => onTest(trusting);

  const chooseFile = async () => {
    try {
      const answer = await rpcCall<{ path?: string | null; text?: string | null }>("app.openDialog", { filters: KEY_FILTER });
      if (!answer?.path) return;
      if (!answer.text) {
        setFooter(localized("读不了这个文件", "Can't read this file"));
        return;
      }
      editSecrets({ keyText: answer.text, keyFile: answer.path.split("/").pop() ?? answer.path });
    } catch (error) {
      setFooter(errorText(error));
    }
  };

  const failure = test && "ok" in test && !test.ok ? test.error : null;
  const fingerprint = pendingHostKey ?? form.hostKey;
  const users = form.id ? env.connections.filter((c) => c.tunnelId === form.id).map((c) => c.name) : [];
  const kindLabel = keyKindLabel(secrets.keyText);
  const keyHint = [secrets.keyFile, secrets.keyText.trim() ? kindLabel : null].filter(Boolean).join(" · ");

  return (
    <fieldset className="sheet-form" disabled={readOnly}>
      <Field label={localized("名称", "Name")}>
        <TextInput value={form.name} onChange={(name) => editForm({ ...form, name })} placeholder={`bastion-${env.name}`} aria-label={localized("隧道名称", "Tunnel name")} />
      </Field>
      <Field label={localized("服务器", "Server")}>
        <div className="host-port">
          <TextInput value={form.host} onChange={(host) => editForm(setTunnelHost(form, host))} placeholder="bastion.example.com" aria-label={localized("隧道服务器", "Tunnel server")} />
          <TextInput className="port" value={form.port} onChange={(port) => editForm({ ...form, port: portDigits(port) })} placeholder="22" invalid={form.port !== "" && !validPort(form.port)} aria-label={localized("隧道端口", "Tunnel port")} />
        </div>
      </Field>
      <Field label={localized("用户名", "User name")}>
        <TextInput value={form.user} onChange={(user) => editForm({ ...form, user })} placeholder="deploy" aria-label={localized("隧道用户名", "Tunnel user name")} />
      </Field>
      <Field label={localized("认证方式", "Authentication")}>
        <Segmented
          value={form.auth}
          onChange={(auth) => editForm({ ...form, auth })}
          options={[
            { value: "password", label: localized("密码", "Password") },
            { value: "key", label: localized("私钥", "Private key") },
          ]}
        />
      </Field>
      {form.auth === "password" ? (
        <Field label={localized("密码", "Password")}>
          <SecretField saved={form.hasSecret} state={secrets.password} onChange={(password) => editSecrets({ password })} placeholder={localized("SSH 密码", "SSH password")} />
        </Field>
      ) : (
        <>
          <Field
            label={localized("私钥", "Private key")}
            hint={
              keyHint ||
              (form.hasSecret
                ? localized("私钥加密保存在这台电脑上，只有隧道连接时才解开", "The key is saved encrypted on this computer and only opened when the tunnel connects")
                : localized("支持 OpenSSH / PEM / PuTTY (.ppk)：ED25519、ECDSA、RSA", "Supports OpenSSH, PEM and PuTTY (.ppk) keys: ED25519, ECDSA, RSA"))
            }
          >
            <TextArea
              rows={4}
              value={secrets.keyText}
              onChange={(keyText) => editSecrets({ keyText })}
              placeholder={
                form.hasSecret
                  ? localized("已保存私钥（不会显示）。粘贴新的私钥，或从文件选择来替换", "Private key saved (never shown). Paste a new key, or choose a file, to replace it")
                  : "-----BEGIN OPENSSH PRIVATE KEY-----\n…\n-----END OPENSSH PRIVATE KEY-----"
              }
            />
            <Button size="sm" variant="secondary" onClick={() => void chooseFile()}>
              {localized("从文件选择…", "Choose file…")}
            </Button>
          </Field>
          <Field label="Passphrase">
            <SecretField
              saved={false}
              state={secrets.passphrase}
              onChange={(passphrase) => editSecrets({ passphrase })}
              placeholder={form.hasSecret ? localized("不修改就留空", "Leave empty to keep it") : localized("私钥没加密就留空", "Leave empty if the key isn't encrypted")}
            />
          </Field>
        </>
      )}
      <Field label={localized("主机指纹", "Host fingerprint")}>
        {fingerprint ? (
          <div className="fp-line">
            <code>{fingerprint}</code> {pendingHostKey ? <Pill tone="brand">{localized("保存后生效", "Applies on save")}</Pill> : <span className="row-hint">{localized("· 已固定（第一次连接时确认）", "· Pinned on first connect")}</span>}
          </div>
        ) : (
          <span className="row-hint">{localized("第一次测试时确认，之后指纹变了会报警", "Confirmed on the first test; you'll be warned if it changes later")}</span>
        )}
      </Field>
      {form.id ? (
        <Field label={localized("使用它的连接", "Used by")}>
          <span className="row-hint">{users.length ? joinNames(users) : localized("还没有连接使用它", "No connections use it yet")}</span>
        </Field>
      ) : null}
      {failure?.code === "hostkey_unknown" && !readOnly ? (
        <div className="trust-box">
          <strong>{localized("第一次连接 {h}", "First connection to {h}", { h: form.host.trim() })}</strong>
          <div className="row-hint">{localized("主机指纹", "Host fingerprint")}</div>
          <code className="fp">{String(failure.data?.fingerprint ?? "")}</code>
          <p className="row-hint">
            {localized("和服务器管理员核对这个指纹；他可以在服务器上运行", "Check this fingerprint with the server admin, who can print it on the server with")} <code>ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub</code>
          </p>
          {hostKeyTrust ? (
            <RefusedHere label={localized("信任并记住", "Trust and remember")} message={hostKeyTrust.message} />
          ) : (
            <Button size="sm" onClick={() => void runTest(String(failure.data?.fingerprint ?? ""))}>
              {localized("信任并记住", "Trust and remember")}
            </Button>
          )}
        </div>
      ) : null}
      {failure?.code === "hostkey_changed" && !readOnly ? (
        <div className="trust-box bad">
          <strong>{localized("主机指纹变了，已拒绝连接", "Host fingerprint changed. Connection refused")}</strong>
          <div className="row-hint">{localized("上次记住的", "Trusted before")}</div>
          <code className="fp">{String(failure.data?.expected ?? "")}</code>
          <div className="row-hint">{localized("这次收到的", "Received now")}</div>
          <code className="fp">{String(failure.data?.got ?? "")}</code>
          <p className="row-hint">
            {localized(
              "可能有人冒充这台服务器（中间人攻击），也可能是服务器重装了。和服务器管理员确认之前不要连。",
              "Someone may be impersonating this server (a man-in-the-middle attack), or the server may have been reinstalled. Don't connect until you've checked with the server admin.",
            )}
          </p>
          {hostKeyTrust ? (
            <RefusedHere label={localized("服务器确实重装了", "The server was reinstalled")} message={hostKeyTrust.message} />
          ) : (
            <ConfirmButton label={localized("服务器确实重装了", "The server was reinstalled")} confirmLabel={localized("已核对，信任新指纹", "Verified: trust the new fingerprint")} onConfirm={() => void runTest(String(failure.data?.got ?? ""))} />
          )}
        </div>
      ) : null}
      {!readOnly ? (
        <div className="test-line">
          <Button size="sm" variant="secondary" busy={Boolean(test && "busy" in test)} onClick={() => void runTest(null)}>
            {localized("测试隧道", "Test tunnel")}
          </Button>
        </div>
      ) : null}
    </fieldset>
  );
}
