// Approval notifications: what the computers are told to push to, sent again only when it
// changed (or when forced), and the Android listener started, following the paired computers and
// stopped.
import { describe, expect, it, vi } from "vitest";
import { ApprovalNotifications, LINK_TEMPLATES, PUSHREG_KEY, type PushRegistration } from "./approvalNotifications";
import { NOTIFY_KEY } from "./notifications";

interface App {
  permission?: string;
  token?: { token: string; platform?: string; sandbox?: boolean } | null;
  listener?: boolean;
}

function notificationsOn(platform: string, app: App, hosts = ["h1", "h2"]) {
  const items = new Map<string, string>();
  const storage = { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
  const sent: [string, PushRegistration | null][] = [];
  const native = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    if (command === "notify_permission") {
      if (args?.request && app.permission === "prompt") app.permission = "granted";
      return { state: app.permission };
    }
    if (command === "push_token") return app.token ?? { available: false };
    if (command === "take_launch_link") return { kind: "lanternix.approval", id: "ap7" };
    if (command === "notify_status") {
      if (app.listener === undefined) throw new Error("unsupported");
      return { supported: app.listener };
    }
    return {};
  });
  const paired = { hosts };
  const notifications = new ApprovalNotifications({
    platform,
    storage,
    relay: "wss://relay.example/v1/remote",
    site: "https://site.example",
    session: () => "session-token",
    deviceId: async () => "kTABLET",
    pairedHosts: () => paired.hosts,
    registerPush: async (hostId, push) => void sent.push([hostId, push]),
    native: native as never,
  });
  const commands = (name: string) => native.mock.calls.filter(([command]) => command === name).map(([, args]) => args);
  return { notifications, sent, native, commands, paired, storage };
}

describe("approval notifications", () => {
  it.each<[string, string, App, PushRegistration | null]>([
    ["an iPad with Apple's token", "ios", { permission: "granted", token: { token: "apns-1", platform: "apns", sandbox: true } }, { platform: "apns", token: "apns-1", sandbox: true }],
    ["an iPad without permission", "ios", { permission: "denied", token: { token: "apns-1", platform: "apns" } }, null],
    ["an Android tablet with Google's token", "android", { listener: true, token: { token: "fcm-1" } }, { platform: "fcm", token: "fcm-1" }],
    ["an Android tablet with only its own listener", "android", { listener: true }, { platform: "relay" }],
    ["an Android tablet without a listener", "android", { token: { token: "fcm-1" } }, null],
    ["a browser", "web", { permission: "granted" }, null],
  ])("register %s", async (_what, platform, app, want) => {
    const { notifications } = notificationsOn(platform, app);
    expect(await notifications.registration()).toEqual(want);
  });

  it("hand an unchanged registration to a computer again only when forced", async () => {
    const { notifications, sent, paired, storage } = notificationsOn("android", { listener: true });
    await notifications.registerEverywhere();
    expect(sent).toEqual([["h1", { platform: "relay" }], ["h2", { platform: "relay" }]]);
    paired.hosts = ["h1", "h2", "h3"];
    await notifications.registerEverywhere();
    expect(sent.slice(2)).toEqual([["h3", { platform: "relay" }]]);
    await notifications.registerEverywhere(true);
    expect(sent.slice(3).map(([host]) => host)).toEqual(["h1", "h2", "h3"]);
    expect(JSON.parse(storage.getItem(PUSHREG_KEY)!)).toEqual({ h1: '{"platform":"relay"}', h2: '{"platform":"relay"}', h3: '{"platform":"relay"}' });
  });

  it("start the Android listener for the paired computers, follow a forget and stop with the last one", async () => {
    const { notifications, commands, paired } = notificationsOn("android", { listener: true, permission: "granted" });
    await notifications.start();
    expect(commands("notify_start")).toEqual([
      {
        relay: "wss://relay.example/v1/remote",
        product: "lanternix",
        deviceId: "kTABLET",
        hosts: ["h1", "h2"],
        session: "session-token",
        accounts: "https://site.example",
        links: LINK_TEMPLATES,
        appName: "Lanternix",
        ongoingTitle: "Lanternix",
        ongoingText: "Listening for approvals from your computer",
      },
    ]);
    paired.hosts = ["h2"];
    await notifications.hostsChanged();
    expect([commands("notify_update_hosts"), commands("notify_stop")]).toEqual([[{ hosts: ["h2"] }], []]);
    paired.hosts = [];
    await notifications.hostsChanged();
    expect(commands("notify_stop")).toHaveLength(1);
  });

  it.each<[string, App]>([
    ["with Google's token", { listener: true, token: { token: "fcm-1" } }],
    ["without permission", { listener: true, permission: "denied" }],
    ["without a listener", { listener: false }],
  ])("leave the Android listener off %s", async (_what, app) => {
    const { notifications, commands } = notificationsOn("android", app);
    await notifications.start();
    expect(commands("notify_start")).toEqual([]);
  });

  it.each([
    ["asks an iPad that was never asked", "prompt", false, true],
    ["asks again when the person switches on", "denied", true, true],
    ["does not ask an iPad that said yes", "granted", false, false],
  ])("%s for permission, and registers once granted", async (_what, permission, ask, asked) => {
    const { notifications, commands, sent } = notificationsOn("ios", { permission, token: { token: "apns-1", platform: "apns" } });
    await notifications.start(ask);
    expect(commands("notify_permission").some((args) => args?.request === true)).toBe(asked);
    const granted = permission !== "denied";
    expect(sent).toEqual(granted ? [["h1", { platform: "apns", token: "apns-1", sandbox: false }], ["h2", { platform: "apns", token: "apns-1", sandbox: false }]] : []);
  });

  it("switched off on Android, tell every computer there is nothing to push to and stop the listener", async () => {
    const { notifications, sent, commands, storage } = notificationsOn("android", { listener: true });
    await notifications.registerEverywhere();
    await notifications.switchTo(false);
    expect(storage.getItem(NOTIFY_KEY)).toBe("off");
    expect(sent.slice(2)).toEqual([["h1", null], ["h2", null]]);
    expect(commands("notify_stop")).toHaveLength(1);
    await notifications.start();
    expect(commands("notify_start")).toEqual([]);
  });
});

describe("notification taps", () => {
  it("open the approval they name, the one the app was opened by first, and an iPad's new token reaches every computer", async () => {
    const { notifications, commands, sent } = notificationsOn("ios", { permission: "granted", token: { token: "apns-2", platform: "apns" } });
    const handlers = new Map<string, (payload: unknown) => void>();
    const opened: string[] = [];
    notifications.follow((event, handler) => void handlers.set(event, handler), (link) => opened.push(link));
    expect(commands("set_links")).toEqual([{ links: LINK_TEMPLATES }]);
    await vi.waitFor(() => expect(opened).toEqual(["lanternix://approval/ap7"]));
    handlers.get("link")!({ kind: "lanternix.approval" });
    handlers.get("link")!({ url: "lanternix://approval/ap8" });
    handlers.get("link")!(null);
    expect(opened).toEqual(["lanternix://approval/ap7", "lanternix://approvals", "lanternix://approval/ap8"]);
    handlers.get("pushToken")!({});
    await vi.waitFor(() => expect(sent.map(([host]) => host)).toEqual(["h1", "h2"]));
  });

  it("on Android hand no link templates and follow no push token", () => {
    const { notifications, commands } = notificationsOn("android", { listener: true });
    const events: string[] = [];
    notifications.follow((event) => void events.push(event), () => {});
    expect([commands("set_links"), events]).toEqual([[], ["link"]]);
  });
});

