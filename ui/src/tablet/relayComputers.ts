// The relay side of the tablet client: the page's computer list (client/remote/computers.ts) on
// the browser's WebSocket, the site account's tickets and this tablet's device keys, answered in
// the shapes the tablet screens take.

import { type ListedComputer, RemoteComputers, type ScreenIdentity } from "../client/remote/computers";
import type { LinkSocket } from "../client/remote/link";
import type { DeviceIdentity } from "./deviceIdentity";
import type { ChannelLink } from "./linkConnection";
import type { ComputerEntry } from "./provider";
import type { SiteAccount } from "./siteAccount";
import type { RelayClient, RelayHooks } from "./relaySide";

/** The device keys as the computers take them; the private halves stay wherever the keys live. */
export function screenIdentity(device: DeviceIdentity): ScreenIdentity {
  return {
    id: device.id,
    name: device.name,
    platform: device.platform,
    agreement: { publicKey: device.agreementPublic, agree: (peer) => device.agree(peer) },
    signingPublic: device.signingPublic,
    sign: (bytes) => device.sign(bytes),
  };
}

export function computerEntry(listed: ListedComputer): ComputerEntry {
  return {
    id: listed.id,
    name: listed.name || `Lanternix · ${listed.fingerprint}`,
    platform: listed.platform || null,
    online: listed.online,
    paired: listed.paired,
    keyChanged: listed.keyChanged,
    fingerprint: listed.fingerprint,
    lastSeenAt: listed.lastSeen,
  };
}

export interface RelayPlace {
  storage: Pick<Storage, "getItem" | "setItem">;
  socket(url: string, protocols: string[]): LinkSocket;
  fetch?: typeof fetch;
}

const browserPlace = (): RelayPlace => ({ storage: localStorage, socket: (url, protocols) => new WebSocket(url, protocols) as unknown as LinkSocket });

export function relayClient(site: SiteAccount, relay: string, identity: () => Promise<DeviceIdentity>, hooks: RelayHooks, place: RelayPlace = browserPlace()): RelayClient {
  // The screens' side of each open link, told of its end and of the computer's name.
  const views = new Map<string, ChannelLink>();
  const computers = new RemoteComputers({
    relay,
    ticket: () => site.ticket(),
    refused: (ticket) => site.refused(ticket),
    identity: async () => screenIdentity(await identity()),
    ...place,
    onclose: (hostId, event) => views.get(hostId)?.onclose?.(event),
    onhost: (hostId, host) => views.get(hostId)?.onhost?.(host),
    push: () => hooks.push(),
    onrevoked: ({ hostId }) => hooks.revoked(hostId),
  });
  return {
    hosts: async () => (await computers.hosts()).map(computerEntry),
    pair: async (hostId, callbacks) => void (await computers.pair(hostId, callbacks)),
    connect: async (hostId) => {
      const link = await computers.link(hostId);
      const pin = computers.pins()[hostId];
      const view: ChannelLink = {
        request: (method, path, body) => link.request(method, path, body),
        stream: (path) => link.stream(path),
        close: () => link.close(),
        onclose: null,
        onhost: null,
      };
      views.set(hostId, view);
      return {
        link: view,
        host: { id: hostId, name: pin?.name || "Lanternix", platform: pin?.platform || null },
        signDecision: ({ kind, id, decision, extra }) =>
          computers.signDecision(hostId, { kind, id, decision, extra: (extra ?? null) as Record<string, unknown> | null }),
      };
    },
    forget: (hostId) => computers.forget(hostId),
    pairedHosts: () => Object.keys(computers.pins()),
    registerPush: (hostId, push) => computers.registerPush(hostId, push),
    connectionLog: (hostId, limit) => computers.connectionLog(hostId, limit),
  };
}
