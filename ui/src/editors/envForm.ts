// The environment editor's form: name rules, the AI policy defaults that follow protection, and
// the TLS warning.

import { isEnglish, localized } from "../i18n/lang";

export type AiPolicy = "full" | "schema" | "off";

export interface EnvForm {
  name: string;
  protected: boolean;
  requireTls: boolean;
  /** Null: the stored policy is not one this version knows; it is kept unless one is picked. */
  aiPolicy: AiPolicy | null;
  /** The user picked the policy by hand. */
  picked: boolean;
  /** Turning protection on switched the policy to "schema". */
  autoSwitched: boolean;
}

export function newEnvForm(): EnvForm {
  return { name: "", protected: false, requireTls: false, aiPolicy: "full", picked: false, autoSwitched: false };
}

export const AI_POLICIES: readonly AiPolicy[] = ["full", "schema", "off"];

/** The policy stored for an environment: none stored is the default "full"; an unknown one is null. */
export function readPolicy(value: unknown): AiPolicy | null {
  if (value === undefined || value === null) return "full";
  return AI_POLICIES.includes(value as AiPolicy) ? (value as AiPolicy) : null;
}

/** The environment's form as stored in the tree. */
export function envFormFromNode(env: { name: string; protected?: boolean; requireTls?: boolean; aiPolicy?: unknown }): EnvForm {
  return { name: env.name, protected: env.protected === true, requireTls: env.requireTls === true, aiPolicy: readPolicy(env.aiPolicy), picked: false, autoSwitched: false };
}

/** The fields env.save sends; an unknown stored policy is left out so the core keeps it. */
export function envRecord(form: EnvForm, id: string | null): Record<string, unknown> {
  return { ...(id ? { id } : {}), name: form.name.trim(), protected: form.protected, requireTls: form.requireTls, ...(form.aiPolicy ? { aiPolicy: form.aiPolicy } : {}) };
}

export const pickPolicy = (form: EnvForm, aiPolicy: AiPolicy): EnvForm => ({ ...form, aiPolicy, picked: true, autoSwitched: false });

export function setProtected(form: EnvForm, on: boolean, savedPolicy: AiPolicy | null): EnvForm {
  if (on && form.aiPolicy === "full" && !form.picked) return { ...form, protected: true, aiPolicy: "schema", autoSwitched: true };
  if (!on && form.autoSwitched) return { ...form, protected: false, aiPolicy: savedPolicy ?? "full", autoSwitched: false };
  return { ...form, protected: on };
}

const ENV_NAME = /^[\p{L}\p{N}_.-]{1,32}$/u;

export function validateEnvName(name: string): string | null {
  const n = name.trim();
  if (!n) return localized("环境名不能为空", "Enter an environment name");
  if (!ENV_NAME.test(n)) return localized("环境名只能用字母、数字、_ . -，最长 32 个字符", "Environment names can only use letters, digits and _ . - (up to 32 characters)");
  return null;
}

export function tlsWarning(count: number): string | null {
  if (!count) return null;
  if (!isEnglish()) return `有 ${count} 个连接的 TLS 不是「要求」：保存后它们要改成「要求」才能连。`;
  return count === 1
    ? '1 connection doesn\'t have TLS set to "Require": after saving, it has to be switched to "Require" before it can connect.'
    : `${count} connections don't have TLS set to "Require": after saving, they have to be switched to "Require" before they can connect.`;
}

export const canDeleteEnv = (typed: string, name: string) => typed.trim() === name;
