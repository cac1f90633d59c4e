// What the share sheet works out from the core's share information and the owner's picks: each
// member's level after saving, who would lose access, the form a tablet signs, and the texts of
// the result that follows a save.

import { localized } from "../i18n/lang";

export type Level = "none" | "read" | "write";
export type Granted = "read" | "write";

export interface ShareDevice {
  id: string;
  label: string | null;
  safetyCode: string;
  verified: boolean;
}

export interface ShareMember {
  memberId: string;
  name: string | null;
  email: string;
  role: string | null;
  access: Level | null;
  ceiling: Level;
  effective: Level;
  devices: ShareDevice[];
}

export interface ShareInfo {
  id: string;
  name: string | null;
  envName: string | null;
  envProtected: boolean;
  all: Granted | null;
  members: ShareMember[];
  myCode: string;
  trusted: boolean;
  softReadOnly: boolean;
  tunnel: { id?: string; name: string | null } | null;
}

/** The owner's picks: everyone's level, and the members given a level of their own. */
export interface ShareForm {
  all: Level;
  members: Record<string, Granted>;
}

export interface PasswordChange {
  kind: string;
  name: string;
  envName: string | null;
  members: string[];
  write: boolean;
}

export interface ShareAnswer {
  rotated: boolean;
  changePasswords: PasswordChange[];
  waiting: { memberId: string; email: string | null }[];
}

const RANK: Record<Level, number> = { none: 0, read: 1, write: 2 };

const higher = (a: Level, b: Level): Level => (RANK[a] >= RANK[b] ? a : b);
const lower = (a: Level, b: Level): Level => (RANK[a] <= RANK[b] ? a : b);

export function initialForm(info: ShareInfo): ShareForm {
  const members: Record<string, Granted> = {};
  for (const m of info.members) if (m.access === "read" || m.access === "write") members[m.memberId] = m.access;
  return { all: info.all ?? "none", members };
}

/** What the owner asks for a member: the higher of everyone's level and the member's own. */
export function askedLevel(form: ShareForm, memberId: string): Level {
  return higher(form.all, form.members[memberId] ?? "none");
}

/** The member's level once saved: what is asked, never above what the role allows here. */
export function newLevel(form: ShareForm, member: ShareMember): Level {
  return lower(askedLevel(form, member.memberId), member.ceiling);
}

export function losingAccess(form: ShareForm, members: ShareMember[]): ShareMember[] {
  return members.filter((m) => RANK[newLevel(form, m)] < RANK[m.effective]);
}

export function memberWho(member: Pick<ShareMember, "name" | "email">): string {
  return member.name || member.email;
}

export function joinWho(names: string[]): string {
  return names.join(", ");
}

/** Members who would get the keys but have a device nobody has vouched for yet. */
export function unverifiedHolders(form: ShareForm, members: ShareMember[]): ShareMember[] {
  return members.filter((m) => newLevel(form, m) !== "none" && m.devices.some((d) => !d.verified));
}

/** The decision a tablet signs: members at read or write only, in sorted order. */
export function signedShareForm(form: ShareForm): { all: Granted | null; members: Record<string, Granted> } {
  const members: Record<string, Granted> = {};
  for (const id of Object.keys(form.members).sort()) {
    const level = form.members[id];
    if (level === "read" || level === "write") members[id] = level;
  }
  return { all: form.all === "none" ? null : form.all, members };
}

/** The form after the member's selector changed; "" is its first choice (not shared / as everyone). */
export function withMemberChoice(form: ShareForm, memberId: string, choice: "" | Granted): ShareForm {
  const members = { ...form.members };
  if (choice === "") delete members[memberId];
  else members[memberId] = choice;
  return { ...form, members };
}

export function levelText(level: Level): string {
  if (level === "write") return localized("读写", "Read-write");
  if (level === "read") return localized("只读", "Read-only");
  return localized("不能用", "No access");
}

/** Why the role cuts what is asked for the member, or null when it does not. */
export function roleCutText(form: ShareForm, member: ShareMember, env: string): string | null {
  if (RANK[askedLevel(form, member.memberId)] <= RANK[member.ceiling]) return null;
  return member.ceiling === "none" ? localized("TA 的角色看不到 {env}", "their role can't see {env}", { env }) : localized("角色在 {env} 最多只读", "their role reads at most in {env}", { env });
}

/** The line under a member's name: e-mail, role, level after saving and the role's cut. */
export function memberLine(form: ShareForm, member: ShareMember, env: string): string {
  const parts = [member.email];
  if (member.role) parts.push(member.role);
  parts.push(levelText(newLevel(form, member)));
  const cut = roleCutText(form, member, env);
  if (cut) parts.push(cut);
  return parts.join(" · ");
}

export function resultTitle(answer: ShareAnswer, name: string): string {
  return answer.rotated ? localized("已换新钥匙", "Keys rotated") : localized("已共享 {name}", "Shared {name}", { name });
}

export function changeTitle(entry: PasswordChange): string {
  return entry.kind === "tunnel"
    ? localized("请修改 SSH 隧道 {n} 的密码或私钥", "Change the password or key of the SSH tunnel {n}", { n: entry.name })
    : localized("请修改 {n} 的数据库密码", "Change the database passwords of {n}", { n: entry.name });
}

export function changeText(entry: PasswordChange): string {
  const acct =
    entry.kind === "tunnel" ? "" : entry.write ? localized("（只读和读写两个账号）", " (the read-only and the read-write account)") : localized("（只读账号）", " (the read-only account)");
  return localized(
    "{who} 能用过它{acct}。新钥匙挡住以后的同步；改掉密码，TA 手里的旧密码才作废。改完在连接设置里更新新密码。",
    "{who} could use it{acct}. New keys block future syncs; changing the passwords is what makes the ones they had useless. Then update the connection with the new ones.",
    { who: joinWho(entry.members), acct },
  );
}

export function waitingText(waiting: ShareAnswer["waiting"]): string {
  return localized("{who} 还没有已验证的电脑：配对之后，你的 Lanternix 在线时自动送达。", "{who} has no verified computer yet: it reaches them once one is paired and your Lanternix is online.", {
    who: joinWho(waiting.map((w) => w.email || w.memberId)),
  });
}

/** "Copy list": one line per object whose passwords need changing. */
export function changeListText(entries: PasswordChange[]): string {
  return entries.map((e) => `${e.envName ?? ""} › ${e.name}`).join("\n");
}

/** The sentence about rotating keys, naming the tunnel's too when there is one. */
export function rotateText(info: ShareInfo): string {
  const tunnel = info.tunnel ? localized("（和它的 SSH 隧道）", " (and its SSH tunnel’s)") : "";
  return localized(
    "保存时这个连接{tunnel}换上新钥匙，之后的修改不再送到 TA 那里。TA 见过它的数据库密码：之后请到数据库里改掉。",
    "Saving rotates its keys{tunnel}, so what changes from now on no longer reaches them. They have seen its database passwords: change those in the database afterwards.",
    { tunnel },
  );
}

/** Reads the answer of "conn.share" without trusting its shape. */
export function readShareAnswer(value: unknown): ShareAnswer {
  const record = (value ?? {}) as Partial<ShareAnswer>;
  return {
    rotated: record.rotated === true,
    changePasswords: Array.isArray(record.changePasswords) ? record.changePasswords : [],
    waiting: Array.isArray(record.waiting) ? record.waiting : [],
  };
}
