// What a tablet may use of the computer's controls. The computer answers from the same lists and
// rules its requests meet ("tablet.controls"), so the page never offers what would be refused
// after the person used it: a refused control is drawn disabled, as available on the computer
// only, with the computer's own reason. Until the answer is in, or when it could not be had,
// nothing the rules judge is offered. In the computer's window every control is live.

import { useEffect, useState } from "react";
import { pageMode, rpcCall } from "../client";
import { localized } from "../i18n/lang";

export interface Refusal {
  reason: string;
  message: string;
}

export interface FieldLimit extends Refusal {
  /** What passes: a list of what may be sent, {not: [...]} of what may not, or a word. */
  passes: unknown;
}

export interface ControlsAnswer {
  refused: Record<string, Refusal>;
  limits: Record<string, Record<string, FieldLimit>>;
}

export interface Controls {
  /** Why the computer refuses `method` from here whatever it carries; null when it may be used. */
  refused(method: string): Refusal | null;
  /** The rule one field of `method` meets from here; null when none. */
  limit(method: string, field: string): FieldLimit | null;
}

/** The computer's own window: nothing is refused. */
export const windowControls: Controls = { refused: () => null, limit: () => null };

const notYetKnown = (): Refusal => ({ reason: "computer", message: localized("只能在电脑上做", "Only on the computer") });

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

/** The controls of a tablet from the computer's answer; an answer missing or unreadable refuses everything. */
export function tabletControls(answer: unknown): Controls {
  if (!isRecord(answer) || !isRecord(answer.refused) || !isRecord(answer.limits)) {
    return { refused: notYetKnown, limit: () => ({ ...notYetKnown(), passes: null }) };
  }
  const { refused, limits } = answer as unknown as ControlsAnswer;
  return {
    refused: (method) => refused[method] ?? null,
    limit: (method, field) => limits[method]?.[field] ?? null,
  };
}

/** Whether `value` passes a limit: in a list of what may be sent, or not in {not: [...]}. */
export function passes(limit: FieldLimit | null, value: unknown): boolean {
  if (!limit) return true;
  const rule = limit.passes;
  if (Array.isArray(rule)) return rule.includes(value);
  if (isRecord(rule) && Array.isArray(rule.not)) return !rule.not.includes(value);
  return false;
}

/** How much of a connection's data the agent may see under an AI policy, as the computer reads it: wider is larger. */
export function policyWidth(policy: string): number {
  if (policy === "off") return 0;
  return policy === "schema" ? 1 : 2;
}

/** The props of a control the refusal disables: disabled, and titled with why. */
export function disabledBy(refusal: Refusal | null): { disabled?: true; title?: string } {
  return refusal ? { disabled: true, title: refusal.message } : {};
}

let asked: { key: string; answer: Promise<unknown> } | null = null;

/** The computer's answer for the workspace `key`, asked once per workspace. */
function answerFor(key: string): Promise<unknown> {
  if (asked?.key !== key) asked = { key, answer: rpcCall("tablet.controls").catch(() => null) };
  return asked.answer;
}

/** What this page may offer in the workspace `workspaceId`: everything in the window. */
export function useTabletControls(workspaceId: string | undefined): Controls {
  const remote = pageMode.isRemote;
  const key = workspaceId ?? "";
  const [answered, setAnswered] = useState<{ key: string; answer: unknown } | null>(null);
  useEffect(() => {
    if (!remote) return;
    let live = true;
    void answerFor(key).then((answer) => live && setAnswered({ key, answer }));
    return () => {
      live = false;
    };
  }, [remote, key]);
  if (!remote) return windowControls;
  return tabletControls(answered?.key === key ? answered.answer : null);
}
