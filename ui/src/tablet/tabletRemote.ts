// The tablet client of the kit: the site account that finds the person's computers, and the
// link that lists, pairs and reaches them through the relay. Pairing and the sensitive steps
// pass the app lock first.

import { CallError } from "../client/errors";
import { localized } from "../i18n/lang";
import { identityFingerprint, indexedDbKeyStore, keptIdentity, makeDeviceIdentity, type DeviceIdentity, type KeyStore } from "./deviceIdentity";
import { revocationText } from "./failures";
import { linkConnection } from "./linkConnection";
import { ApprovalNotifications, type NotifyPlace } from "./approvalNotifications";
import { hasTabletApp, nativeCall, shellCall } from "./native";
import type { RemoteProvider } from "./provider";
import type { OpenedLink, RelayClient, RelayHooks } from "./relaySide";
import { SiteAccount, type SiteReply } from "./siteAccount";

export interface TabletRemoteOptions {
  relay: string;
  site: string;
  platform: string;
  openUrl(url: string): void;
  confirm(reason: string): Promise<boolean>;
  /** Where browser keys are kept (the browser database unless given). */
  keyStore?: KeyStore;
  /** Makes the relay side once the client exists; null while this build has none. */
  relayClient: ((site: SiteAccount, relay: string, identity: () => Promise<DeviceIdentity>, hooks: RelayHooks) => RelayClient) | null;
  /** The tablet app's remote plug-in (nativeCall unless given). */
  native?: NotifyPlace["native"];
}

const trimmed = (address: string) => address.replace(/\/+$/, "");

/** A JSON POST to the site: through the tablet app when there is one, else from the page. */
export function sitePost(site: string): (path: string, body: unknown, bearer?: string) => Promise<SiteReply> {
  return async (path, body, bearer) => {
    if (hasTabletApp()) return shellCall<SiteReply>("site_post", { path, body, bearer: bearer ?? null });
    const headers: Record<string, string> = { "content-type": "application/json" };
    if (bearer) headers.authorization = `Bearer ${bearer}`;
    const reply = await fetch(`${site}${path}`, { method: "POST", headers, body: JSON.stringify(body) });
    const text = await reply.text();
    let parsed: unknown = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      // a body that is not JSON counts as none
    }
    return { status: reply.status, body: parsed };
  };
}

const cannotReach = () =>
  new CallError("unavailable", localized("这个版本还不能连到电脑：加密连接正在开发中", "This version can't reach a computer yet: the encrypted connection is still being built"));

export type TabletRemote = RemoteProvider & {
  site: SiteAccount;
  notifications: ApprovalNotifications;
  connectionLog(hostId: string, limit: number): Promise<unknown[]>;
};

export function createTabletRemote(options: TabletRemoteOptions): TabletRemote {
  const site = trimmed(options.site);
  const native = options.native ?? nativeCall;
  const account = new SiteAccount({
    site,
    platform: options.platform,
    storage: localStorage,
    post: sitePost(site),
    open: options.openUrl,
    // The iOS app signs in on its own sheet, which hands the return straight back.
    authSession: options.platform === "ios" && hasTabletApp() ? (url, scheme) => shellCall<{ url: string }>("plugin:ios|auth_session", { url, scheme }) : undefined,
    sessionChanged: (token) => {
      void native("set_session", { session: token }).catch(() => undefined);
      if (token === null) void approvals.stop();
    },
  });
  const identity = keptIdentity(() => makeDeviceIdentity(options.platform, navigator.userAgent, options.keyStore ?? indexedDbKeyStore()));
  const hooks: RelayHooks = {
    push: () => approvals.registration(),
    revoked: () => void approvals.hostsChanged(),
  };
  const relay = options.relayClient?.(account, trimmed(options.relay), identity, hooks) ?? null;
  const approvals = new ApprovalNotifications({
    platform: options.platform,
    storage: localStorage,
    relay: trimmed(options.relay),
    site,
    session: () => account.session()?.token ?? null,
    deviceId: async () => (await identity()).id,
    pairedHosts: () => relay?.pairedHosts() ?? [],
    registerPush: (hostId, push) => needRelay().registerPush(hostId, push),
    native,
  });
  const names = new Map<string, string>(); // the computers' names as last listed, for the words of a removal
  const needRelay = () => {
    if (!relay) throw cannotReach();
    return relay;
  };
  return {
    kind: "library",
    site: account,
    notifications: approvals,
    account: async () => {
      const session = account.session();
      return { signedIn: session !== null, email: session?.email ?? null };
    },
    hosts: async () => {
      const listed = account.session() && relay ? await relay.hosts() : [];
      for (const host of listed) names.set(host.id, host.name);
      return listed;
    },
    pair: async (hostId, callbacks) => {
      if (!(await options.confirm(localized("把这台平板和一台电脑配对", "Pair this tablet with a computer"))))
        throw new CallError("cancelled", "");
      await needRelay().pair(hostId, callbacks);
      void approvals.start();
    },
    connect: async (hostId) => {
      const relayed = needRelay();
      const device = await identity();
      let opened: OpenedLink;
      try {
        opened = await relayed.connect(hostId);
      } catch (error) {
        // The computer may remove this tablet while the link opens: that is a removal, not a failure.
        const by = (error as { revokedBy?: unknown } | null)?.revokedBy;
        if (typeof by === "string" && by !== device.id)
          throw new CallError("revoked", revocationText(by === "computer" ? "host" : "other", names.get(hostId)));
        throw error;
      }
      void approvals.start();
      return linkConnection(opened.link, opened.host, device.id, opened.signDecision);
    },
    forget: async (hostId) => {
      await needRelay().forget(hostId);
      await approvals.hostsChanged();
    },
    connectionLog: (hostId, limit) => needRelay().connectionLog(hostId, limit),
    about: async () => {
      const device = await identity();
      const { name, levels, userAuth, fallback } = device;
      return { name, levels, userAuth, fallback, fingerprint: await identityFingerprint(device) };
    },
    signIn: () => account.signIn(),
    signOut: () => account.signOut(),
  };
}
