// The failures of the link as the tablet screens tell them apart and word them.
import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import { remoteFailure, revocationText, tabletErrorText } from "./failures";

describe("the screens' failure codes", () => {
  it.each([
    ["unauthorized", "signed_out"],
    ["no_host", "offline"],
    ["host_offline", "offline"],
    ["forbidden", "denied"],
    ["commit_mismatch", "mismatch"],
    ["unproven", "mismatch"],
    ["relay_closed", "network"],
    ["relay_unreachable", "network"],
    ["not_paired", "not_paired"],
    ["cancelled", "cancelled"],
    ["something_new", "network"],
  ])("%s is %s", (code, screen) => {
    expect(remoteFailure({ code, message: "m" })).toEqual({ code: screen, message: "m" });
  });

  it("reads a failure without a code as the network's", () => {
    expect(remoteFailure("socket hang up")).toEqual({ code: "network", message: "socket hang up" });
  });
});

describe("the tablet's error texts", () => {
  it.each([
    ["en", "offline", "", "Studio Mac", "Studio Mac is offline: open Lanternix on that computer and try again."],
    ["en", "revoked", "", null, "the computer removed this tablet. Pair again to use it."],
    ["en", "revoked", "Gone.", "Studio Mac", "Gone."],
    ["en", "network", "ECONNREFUSED", "Studio Mac", "Can't reach the relay: check the network. (ECONNREFUSED)"],
    ["zh", "network", "ECONNREFUSED", "Studio Mac", "连不上中转服务：检查网络。"],
    ["en", "mismatch", "", "Studio Mac", "The codes didn't match, so pairing was cancelled. Someone may be posing as it: don't confirm on the computer."],
    ["en", "not_paired", "The computer does not recognise this tablet.", "Studio Mac", "Studio Mac doesn't recognise this tablet. The pairing stays here: connect again later, or if it was removed on that computer, forget it here and pair again."],
    ["en", "weird", "", "Studio Mac", "Something went wrong"],
  ] as const)("%s %s %j on %s says %s", (lang, code, message, computer, text) => {
    setLanguage(lang);
    expect(tabletErrorText(code, message, computer)).toBe(text);
  });

  it.each([
    ["host", "Studio Mac removed this tablet: its key no longer works there. Pair again to use it."],
    ["other", "Another tablet removed this one from Studio Mac. Pair again to use it."],
  ] as const)("a removal by %s says %s", (by, text) => {
    setLanguage("en");
    expect(revocationText(by, "Studio Mac")).toBe(text);
  });
});
