// The texts of the write confirmation dialog, built from the back end's "needs_confirm" data.

import { formatNumber } from "../i18n/format";
import { isEnglish, localized } from "../i18n/lang";

export interface ConfirmData {
  token: string;
  statement?: string;
  statements?: ({ text: string; write: boolean } | string)[];
  estimate?: number | null;
  protected?: boolean;
  envName?: string;
  [key: string]: unknown;
}

export interface ConfirmRequest {
  data: ConfirmData;
  title?: string;
  note?: string;
  connName: string;
  connId: string;
  kind: string;
  db: string | null;
  writeUser: string | null;
}

export interface ConfirmAnswer {
  token: string;
  envName?: string;
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export function confirmTitle(req: ConfirmRequest): string {
  const env = req.data.envName ?? "";
  if (req.title) return req.data.protected ? `${req.title} · ${env}` : req.title;
  return localized("在 {env} 上执行写操作", "Run a write on {env}", { env });
}

export function confirmSub(req: ConfirmRequest): string {
  const where = req.db ? `${req.connName} › ${req.db}` : req.connName;
  const account = localized("切换到读写账号", "Switches to read-write account") + (req.writeUser ? ` ${req.writeUser}` : "");
  return `${where} · ${account}`;
}

function statementList(data: ConfirmData): { text: string; write: boolean }[] {
  const list = (data.statements ?? []).map((s) => (typeof s === "string" ? { text: s, write: true } : s));
  return list.length ? list : [{ text: data.statement ?? "", write: true }];
}

export function confirmBody(data: ConfirmData): string {
  const list = statementList(data);
  return list.length > 1 ? list.map((s) => s.text).join(";\n") : (data.statement ?? list[0]!.text);
}

export function estimateLine(data: ConfirmData, kind: string): string {
  const n = data.estimate;
  let line: string;
  if (typeof n !== "number") line = localized("无法预估影响的行数", "Can't estimate how many rows this affects");
  else {
    const v = { n: formatNumber(n) };
    if (kind === "redis") line = localized("预计影响 {n} 个 key", plural(n, "Will affect about {n} key", "Will affect about {n} keys"), v);
    else if (kind === "mongo" || kind === "elastic") line = localized("预计影响 {n} 个文档", plural(n, "Will affect about {n} document", "Will affect about {n} documents"), v);
    else line = localized("预计影响 {n} 行", plural(n, "Will affect about {n} row", "Will affect about {n} rows"), v);
  }
  const list = statementList(data);
  if (list.length > 1) {
    const w = list.filter((s) => s.write).length;
    line += " · " + localized("{n} 条语句，其中 {w} 条写", isEnglish() && w === 1 ? "{n} statements, {w} write" : "{n} statements, {w} writes", { n: list.length, w });
  }
  return line;
}

export function undoNote(auditOn: boolean): string {
  return auditOn
    ? localized("执行后不可撤销，语句会记录进审计。", "This can't be undone. The statement is recorded in the audit log.")
    : localized("执行后不可撤销。", "This can't be undone.");
}

export function protectionNote(data: ConfirmData): string {
  const env = data.envName ?? "";
  return data.protected
    ? localized("{env} 受保护：需要输入环境名", "{env} is protected: type its name to confirm", { env })
    : localized("{env} 不是受保护环境，不需要输入环境名", "{env} isn't protected, no need to type its name", { env });
}

/** Whether the Run button may answer: unprotected, or the typed name matches exactly. */
export function canConfirm(data: ConfirmData, typed: string): boolean {
  return !data.protected || typed.trim() === (data.envName ?? "");
}
