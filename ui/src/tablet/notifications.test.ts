// The words under the tablet's notification switch, by what the tablet app reports.
import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import { notificationLine, notificationsOn, type NotifyState } from "./notifications";

const state = (patch: Partial<NotifyState>): NotifyState => ({ platform: "android", permission: null, push: null, listener: null, ...patch });

describe("the notification line", () => {
  it.each([
    [state({ platform: "ios", permission: "denied" }), "Notifications are off for Lanternix in Settings"],
    [state({ platform: "ios", permission: "prompt" }), "The iPad asks once whether Lanternix may send notifications"],
    [state({ platform: "ios", permission: "granted", push: { token: "t" } }), "Through Apple push (APNs), also while Lanternix is closed"],
    [state({ platform: "ios", permission: "granted", push: { reason: "no_aps_environment" } }), "This build has no push capability: only while Lanternix is open"],
    [state({ platform: "ios", permission: "granted" }), "No Apple push token yet: only while Lanternix is open"],
    [state({ push: { token: "f" } }), "Through Google push (FCM)"],
    [state({ listener: { supported: true, running: true, hosts: [{}] } }), "Lanternix's background service listens to 1 computer (no Google services needed)"],
    [state({ listener: { supported: true, running: true, hosts: [{}, {}], notificationsEnabled: false } }), "Lanternix's background service listens to 2 computers (no Google services needed); notifications are off in system settings"],
    [state({ listener: { supported: true, running: false } }), "The background service is not running"],
    [state({}), "Only while Lanternix is open on this device"],
  ])("%o says %s", (given, line) => {
    setLanguage("en");
    expect(notificationLine(given)).toBe(line);
  });

  it("counts computers the Chinese way", () => {
    setLanguage("zh");
    expect(notificationLine(state({ listener: { supported: true, running: true, hosts: [{}, {}] } }))).toBe("Lanternix 的后台服务在听 2 台（不需要 Google 服务）");
  });

  it.each([
    [null, true],
    ["on", true],
    ["off", false],
  ])("a stored %s means notifications on: %s", (stored, on) => {
    expect(notificationsOn({ getItem: () => stored })).toBe(on);
  });
});
