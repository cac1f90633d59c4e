// The four scopes settings belong to, always in this order, and their headings, chips and titles.

import { pageMode } from "../client";
import { kitText } from "./texts";

export const SCOPES = ["team", "you", "computer", "device"] as const;
export type Scope = (typeof SCOPES)[number];

export interface ScopeContext {
  teamName: string | null;
  formerTeam: boolean;
  signedIn: boolean;
  computerName: string | null;
  onTablet?: boolean;
}

const tablet = (ctx: ScopeContext) => ctx.onTablet ?? pageMode.isRemote;

export function scopeHeading(scope: Scope, ctx: ScopeContext): string {
  switch (scope) {
    case "team":
      if (ctx.formerTeam) return kitText("formerHeading");
      if (ctx.teamName) return kitText("teamHeading", { name: ctx.teamName });
      return ctx.signedIn ? kitText("personalHeading") : kitText("signedOutHeading");
    case "you":
      return kitText("you");
    case "computer":
      return tablet(ctx) && ctx.computerName ? kitText("onComputer", { name: ctx.computerName }) : kitText("computer");
    case "device":
      return tablet(ctx) ? kitText("tablet") : kitText("device");
  }
}

export function scopeChip(scope: Scope, ctx: ScopeContext): { text: string; title: string } {
  switch (scope) {
    case "team":
      if (ctx.teamName) return { text: ctx.teamName, title: kitText("teamTitle", { name: ctx.teamName }) };
      return ctx.signedIn
        ? { text: kitText("personal"), title: kitText("personalTitle") }
        : { text: kitText("thisComputer"), title: kitText("signedOutTitle") };
    case "you":
      return { text: kitText("youChip"), title: kitText("youTitle") };
    case "computer": {
      const name = ctx.computerName ?? kitText("computer");
      return { text: ctx.computerName ?? kitText("computer"), title: kitText("computerTitle", { name }) };
    }
    case "device":
      return { text: tablet(ctx) ? kitText("tablet") : kitText("device"), title: kitText("deviceTitle") };
  }
}

export function teamLead(ctx: ScopeContext): string {
  if (ctx.teamName) return kitText("teamLead", { name: ctx.teamName });
  return ctx.signedIn ? kitText("personalLead") : kitText("signedOutLead");
}
