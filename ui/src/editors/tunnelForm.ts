// The SSH tunnel tab's form: the record and secrets sent to the core, the private key's kind
// label and the validation texts.

import { localized } from "../i18n/lang";
import { secretToSend, type SecretState } from "../kit";
import type { TunnelNode } from "../state/types";
import { validPort } from "./connForm";

export interface TunnelForm {
  id: string | null;
  name: string;
  host: string;
  port: string;
  user: string;
  auth: "password" | "key";
  hostKey: string | null;
  hasSecret: boolean;
}

export interface TunnelSecrets {
  password: SecretState;
  keyText: string;
  keyFile: string | null;
  passphrase: SecretState;
}

export const EMPTY_TUNNEL_SECRETS: TunnelSecrets = { password: { kind: "unchanged" }, keyText: "", keyFile: null, passphrase: { kind: "unchanged" } };

export function newTunnelForm(): TunnelForm {
  return { id: null, name: "", host: "", port: "22", user: "", auth: "key", hostKey: null, hasSecret: false };
}

export function tunnelFromNode(t: TunnelNode): TunnelForm {
  return {
    id: t.id,
    name: t.name,
    host: t.host ?? "",
    port: t.port == null ? "22" : String(t.port),
    user: t.user ?? "",
    auth: t.auth === "password" ? "password" : "key",
    hostKey: (t.hostKey as string | null | undefined) ?? null,
    hasSecret: t.hasSecret === true,
  };
}

const tunnelTarget = (f: TunnelForm) => JSON.stringify([f.host.trim(), f.port.trim(), f.user.trim(), f.hostKey]);

/**
 * Whether an edit of the saved tunnel points it elsewhere (server, port, user, host key) while a
 * stored secret stays behind: its own password or key not entered again, or a password of a
 * connection that goes through it (which the edit cannot bring). The page knows only that a
 * secret is saved, not which: a passphrase left behind is the computer's to refuse.
 */
export function tunnelLeavesStoredSecret(saved: TunnelForm, edited: TunnelForm, secrets: TunnelSecrets, carriesSecrets: boolean): boolean {
  if (!edited.id || tunnelTarget(saved) === tunnelTarget(edited)) return false;
  const ownKept = edited.hasSecret && (edited.auth === "password" ? secrets.password.kind === "unchanged" : secrets.keyText.trim() === "");
  return ownKept || carriesSecrets;
}

/** A new host drops the trusted host key; a port change keeps it. */
export function setTunnelHost(form: TunnelForm, host: string): TunnelForm {
  return { ...form, host, hostKey: host.trim() === form.host.trim() ? form.hostKey : null };
}

const PEM_BEGIN = /-----BEGIN ([A-Z0-9]+(?: [A-Z0-9]+)*) PRIVATE KEY-----/;
const PUTTY = /^\s*PuTTY-User-Key-File-\d+:/;

function decodeBase64(text: string): string {
  try {
    return atob(text.replace(/\s+/g, ""));
  } catch {
    return "";
  }
}

export function keyKindLabel(text: string): string {
  if (PUTTY.test(text)) return localized("PuTTY 私钥（.ppk）", "PuTTY private key (.ppk)");
  const m = PEM_BEGIN.exec(text);
  if (!m) return text.trim() ? localized("看起来不是私钥（应以 -----BEGIN … PRIVATE KEY----- 开头）", "Doesn't look like a private key (it should start with -----BEGIN … PRIVATE KEY-----)") : "";
  const type = m[1]!;
  if (type === "OPENSSH") {
    const body = text.slice(m.index + m[0].length).split(/-----END/)[0] ?? "";
    return decodeBase64(body).includes("ssh-ed25519") ? localized("ED25519 · OpenSSH 格式", "ED25519 · OpenSSH format") : localized("OpenSSH 格式", "OpenSSH format");
  }
  if (type === "RSA") return localized("RSA · PEM 格式", "RSA · PEM format");
  if (type === "EC") return localized("ECDSA · PEM 格式", "ECDSA · PEM format");
  if (type === "ENCRYPTED") return localized("PKCS#8 · 已加密（需要 passphrase）", "PKCS#8 · Encrypted (needs a passphrase)");
  return localized("{k} 私钥", "{k} private key", { k: type });
}

export const looksLikePrivateKey = (text: string) => PEM_BEGIN.test(text) || PUTTY.test(text);

export function validateTunnel(form: TunnelForm, secrets: TunnelSecrets): string | null {
  if (!form.name.trim()) return localized("给隧道起个名字", "Give the tunnel a name");
  if (!form.host.trim()) return localized("隧道的服务器地址不能为空", "Enter the tunnel's server address");
  if (!validPort(form.port)) return localized("隧道端口要在 1–65535 之间", "The tunnel port must be between 1 and 65535");
  if (!form.user.trim()) return localized("隧道的用户名不能为空", "Enter the tunnel's user name");
  if (!form.id && form.auth === "key" && !secrets.keyText.trim()) return localized("粘贴私钥，或者从文件选择", "Paste a private key, or choose a file");
  if (secrets.keyText.trim() && !looksLikePrivateKey(secrets.keyText)) return localized("私钥格式不对：应以 -----BEGIN … PRIVATE KEY----- 开头", "Invalid private key: it should start with -----BEGIN … PRIVATE KEY-----");
  return null;
}

export function tunnelRecord(form: TunnelForm, envId: string, pendingHostKey: string | null): Record<string, unknown> {
  const record: Record<string, unknown> = {
    envId,
    name: form.name.trim(),
    host: form.host.trim(),
    port: Number(form.port),
    user: form.user.trim(),
    auth: form.auth,
    hostKey: pendingHostKey ?? form.hostKey,
  };
  return form.id ? { id: form.id, ...record } : record;
}

export function tunnelSecrets(auth: TunnelForm["auth"], s: TunnelSecrets): Record<string, string> {
  const out: Record<string, string> = {};
  if (auth === "password") {
    const password = secretToSend(s.password);
    if (password !== undefined) out.password = password;
  } else {
    if (s.keyText.trim()) out.privateKey = s.keyText;
    const passphrase = secretToSend(s.passphrase);
    if (passphrase !== undefined) out.passphrase = passphrase;
  }
  return out;
}

export const tunnelSecretsTyped = (s: TunnelSecrets) => s.password.kind !== "unchanged" || s.keyText.trim() !== "" || s.passphrase.kind !== "unchanged";

export const canTestTunnel = (form: TunnelForm) => Boolean(form.host.trim() && validPort(form.port) && form.user.trim());
