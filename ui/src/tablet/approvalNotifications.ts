// Approval notifications reaching a tablet: the push registration it hands its computers (Apple
// or Google push, or the relay for the app's own background listener), sent to each paired
// computer only when it changed, and the Android app's listener started, told of the computers it
// listens to and stopped. The person's choice is kept in NOTIFY_KEY (notifications.ts).

import { PRODUCT } from "../client/remote/computers";
import { notificationLink } from "../shell/appLinks";
import { NOTIFY_KEY, notificationsOn } from "./notifications";

export const PUSHREG_KEY = "lanternix.remote.pushreg";

/** Where a notification tap leads, by kind; the tablet apps fill in the id. */
export const LINK_TEMPLATES = { "lanternix.approval": "lanternix://approval/{id}", "*": "lanternix://approvals" };

export type PushRegistration = { platform: "apns"; token: string; sandbox: boolean } | { platform: "fcm"; token: string } | { platform: "relay" };

interface PushToken {
  token?: string | null;
  platform?: string;
  sandbox?: boolean;
}

export interface NotifyPlace {
  platform: string;
  storage: Pick<Storage, "getItem" | "setItem">;
  relay: string;
  site: string;
  /** The site session's token, null when signed out. */
  session(): string | null;
  deviceId(): Promise<string>;
  pairedHosts(): string[];
  registerPush(hostId: string, push: PushRegistration | null): Promise<void>;
  /** A command of the tablet app's remote plug-in. */
  native<T>(command: string, args?: Record<string, unknown>): Promise<T>;
}

export class ApprovalNotifications {
  constructor(private readonly place: NotifyPlace) {}

  on(): boolean {
    return notificationsOn(this.place.storage);
  }

  /** What the computers are told to push to, or null when this tablet takes no pushes. */
  async registration(): Promise<PushRegistration | null> {
    const { platform } = this.place;
    if (!this.on() || (platform !== "ios" && platform !== "android")) return null;
    if (platform === "ios" && (await this.permission(false)) !== "granted") return null;
    if (platform === "android" && !(await this.listenerSupported())) return null;
    const push = await this.place.native<PushToken>("push_token").catch(() => null);
    if (push?.token && push.platform === "apns") return { platform: "apns", token: push.token, sandbox: push.sandbox === true };
    if (push?.token) return { platform: "fcm", token: push.token };
    return { platform: "relay" };
  }

  /** Hands every paired computer the registration; one that already has it is skipped unless forced. */
  async registerEverywhere(force = false): Promise<void> {
    const push = await this.registration();
    const text = JSON.stringify(push);
    const sent = this.sent();
    for (const hostId of this.place.pairedHosts()) {
      if (!force && sent[hostId] === text) continue;
      try {
        await this.place.registerPush(hostId, push);
        sent[hostId] = text;
        this.place.storage.setItem(PUSHREG_KEY, JSON.stringify(sent));
      } catch {
        // an unreachable computer gets it the next time
      }
    }
  }

  /** After pairing, connecting or switching on: registration, and on Android the listener. */
  async start(ask = false): Promise<void> {
    if (!this.on() || !this.place.session() || !this.place.pairedHosts().length) return;
    if (this.place.platform === "ios") {
      const state = await this.permission(false);
      const granted = ask || state === "prompt" ? (await this.permission(true)) === "granted" : state === "granted";
      if (granted) await this.registerEverywhere();
      return;
    }
    if (this.place.platform !== "android" || !(await this.listenerSupported())) return;
    await this.registerEverywhere();
    if ((await this.permission(false)) === "denied") return;
    const push = await this.place.native<PushToken>("push_token").catch(() => null);
    if (push?.token && push.platform !== "apns") return;
    await this.place.native("notify_start", {
      relay: this.place.relay,
      product: PRODUCT,
      deviceId: await this.place.deviceId(),
      hosts: this.place.pairedHosts(),
      session: this.place.session(),
      accounts: this.place.site,
      links: LINK_TEMPLATES,
      appName: "Lanternix",
      ongoingTitle: "Lanternix",
      ongoingText: "Listening for approvals from your computer",
    });
  }

  /** After a computer was forgotten or removed this tablet: the listener follows the ones left. */
  async hostsChanged(): Promise<void> {
    const hosts = this.place.pairedHosts();
    const sent = this.sent();
    for (const hostId of Object.keys(sent)) if (!hosts.includes(hostId)) delete sent[hostId];
    this.place.storage.setItem(PUSHREG_KEY, JSON.stringify(sent));
    if (this.place.platform !== "android") return;
    if (hosts.length) await this.place.native("notify_update_hosts", { hosts }).catch(() => undefined);
    else await this.stop();
  }

  /** The switch in the tablets pane. */
  async switchTo(on: boolean): Promise<void> {
    this.place.storage.setItem(NOTIFY_KEY, on ? "on" : "off");
    if (this.place.platform === "ios") {
      if (on) await this.permission(true);
      await this.registerEverywhere(true);
    } else if (this.place.platform === "android") {
      await this.registerEverywhere(true);
      if (on) await this.start();
      else await this.stop();
    }
  }

  /** The tablet app's notifications: taps (and the one it was opened by) become links; an iPad
   * gets the link templates, and a new push token there reaches every computer. */
  follow(listen: (event: string, handler: (payload: unknown) => void) => void, open: (link: string) => void): void {
    if (this.place.platform === "ios") {
      void this.place.native("set_links", { links: LINK_TEMPLATES }).catch(() => undefined);
      listen("pushToken", () => void this.registerEverywhere(true));
    }
    const tapped = (record: unknown) => {
      const link = notificationLink(record as Parameters<typeof notificationLink>[0]);
      if (link) open(link);
    };
    listen("link", tapped);
    void this.place.native("take_launch_link").then(tapped, () => undefined);
  }

  /** Signed out, or no computer left to listen to. */
  async stop(): Promise<void> {
    await this.place.native("notify_stop").catch(() => undefined);
  }

  private sent(): Record<string, string> {
    try {
      const value = JSON.parse(this.place.storage.getItem(PUSHREG_KEY) ?? "{}") as unknown;
      return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, string>) : {};
    } catch {
      return {};
    }
  }

  private async permission(request: boolean): Promise<string | null> {
    const answer = await this.place.native<{ state?: string }>("notify_permission", { request }).catch(() => null);
    return answer?.state ?? null;
  }

  private async listenerSupported(): Promise<boolean> {
    const status = await this.place.native<{ supported?: boolean }>("notify_status").catch(() => null);
    return status?.supported === true;
  }
}
