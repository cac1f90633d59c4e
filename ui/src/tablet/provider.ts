// What the tablet screens ask of the thing that finds and reaches computers: the account, the
// list of computers, pairing and connecting. The tablet client of the kit is one such provider;
// the others stand in for it where the page runs without it (a demonstration with sample
// computers, the in-page mock back end, a computer reached in plain HTTP for development, or a
// build that cannot reach computers at all).

import { CallError, toCallError } from "../client/errors";
import { deliverEvent } from "../client/events";
import type { RemoteConnection, RemoteReply, RemoteSocket } from "../client/remote";
import { localized } from "../i18n/lang";
import { DEV_DECISION_PREFIX, devAddress, devProvider } from "./devProvider";
import { revocationText } from "./failures";

export interface ComputerEntry {
  id: string;
  name: string;
  platform: string | null;
  online: boolean;
  paired: boolean;
  keyChanged?: boolean;
  fingerprint?: string | null;
  lastSeenAt?: string | null;
}

export interface DeviceAbout {
  name: string;
  /** The 12 digits of the agreement key, grouped. */
  fingerprint: string;
  levels: { agreement: string; signing: string };
  userAuth: boolean;
  fallback: string | null;
}

export interface PairCallbacks {
  /** The code to compare, and the confirmation to call once the person says it matches: a
   * pairing never completes without it. */
  onCode(code: string, confirm: () => void): void;
  onAllowed(): void;
  onChange?(change: { state: string; allowed: boolean }): void;
  signal: AbortSignal;
}

export interface RemoteProvider {
  kind: "library" | "stub" | "mock" | "dev";
  account(): Promise<{ signedIn: boolean; email: string | null }>;
  hosts(): Promise<ComputerEntry[]>;
  pair(hostId: string, callbacks: PairCallbacks): Promise<void>;
  connect(hostId: string): Promise<RemoteConnection>;
  forget(hostId: string): Promise<void>;
  signIn?(): Promise<void>;
  signOut?(): Promise<void>;
  /** This tablet's device keys, when it has them. */
  about?(): Promise<DeviceAbout>;
}

const cannotReach = () =>
  new CallError("unavailable", localized("这个版本还不能连到电脑：加密连接正在开发中", "This version can't reach a computer yet: the encrypted connection is still being built"));

const SAMPLE_COMPUTERS: ComputerEntry[] = [
  { id: "demo-mac", name: "Studio Mac", platform: "mac", online: true, paired: true, fingerprint: "4821 0937 5512" },
  { id: "demo-pc", name: "Office PC", platform: "windows", online: false, paired: false, fingerprint: "7730 1264 9085" },
];

/** A build that cannot reach computers: the demonstration lists sample computers, the other none. */
export function stubProvider(samples: boolean): RemoteProvider {
  return {
    kind: "stub",
    account: async () => ({ signedIn: samples, email: samples ? "demo@example.com" : null }),
    hosts: async () => (samples ? SAMPLE_COMPUTERS.map((c) => ({ ...c })) : []),
    pair: async () => {
      throw cannotReach();
    },
    connect: async () => {
      throw cannotReach();
    },
    forget: async () => {},
  };
}

/** A stream of the in-page back end: open at once, its events are delivered by the mock itself. */
function openedStream(): RemoteSocket {
  return { readyState: 1, onopen: null, onmessage: null, onclose: null, onerror: null, close() {} };
}

/** A stream that opens and is lost a moment later, and one that never opens, for the scenario `linklost`. */
function losingStreams(): () => RemoteSocket {
  let made = 0;
  return () => {
    const socket: RemoteSocket = { readyState: 0, onopen: null, onmessage: null, onclose: null, onerror: null, close() {} };
    if (made++ === 0)
      setTimeout(() => {
        socket.onopen?.();
        setTimeout(() => socket.onclose?.({ code: 1006, reason: "relay lost" }), 50);
      }, 0);
    return socket;
  };
}

export interface MockScenario {
  /** The event stream is lost after it opened and does not come back. */
  linkLost?: boolean;
  /** Connecting never ends, so the connecting card stays. */
  slowLink?: boolean;
  /** The computer's reveal does not match its commitment, as when someone in between swapped keys. */
  tampered?: boolean;
  /** The computer removes this tablet a moment after it connected. */
  removed?: boolean;
}

/** The tablet screens over the in-page mock back end: a paired sample computer and one to pair. */
export function mockProvider(scenario: MockScenario = {}): RemoteProvider {
  const computers = SAMPLE_COMPUTERS.map((c) => ({ ...c, online: true }));
  const entry = (id: string) => {
    const found = computers.find((c) => c.id === id);
    if (!found) throw new CallError("offline", "");
    return found;
  };
  return {
    kind: "mock",
    account: async () => ({ signedIn: true, email: "lin@example.com" }),
    hosts: async () => computers.map((c) => ({ ...c })),
    pair: (hostId, { onCode, onAllowed, signal }) =>
      new Promise<void>((resolve, reject) => {
        signal.addEventListener("abort", () => reject(new CallError("cancelled", "")));
        if (scenario.tampered) return reject(new CallError("commit_mismatch", "The computer could not be verified. Try again."));
        onCode("318274", () => {
          onAllowed();
          entry(hostId).paired = true;
          resolve();
        });
      }),
    connect: async (hostId) => {
      const computer = entry(hostId);
      if (scenario.slowLink) await new Promise(() => {});
      const { mockCall } = await import("../mock/mock");
      const request = async (_method: string, _path: string, body: string): Promise<RemoteReply> => {
        const { method, params } = JSON.parse(body) as { method: string; params: unknown };
        try {
          return { status: 200, body: JSON.stringify({ result: await mockCall(method, params, deliverEvent) }) };
        } catch (thrown) {
          const { code, message, data } = toCallError(thrown);
          return { status: 400, body: JSON.stringify({ error: { code, message, data } }) };
        }
      };
      const connection: RemoteConnection = {
        host: { id: computer.id, name: computer.name, platform: computer.platform ?? undefined, online: true, paired: true },
        request,
        stream: scenario.linkLost ? losingStreams() : openedStream,
        signDecision: async (decision) => `${DEV_DECISION_PREFIX}${JSON.stringify(decision)}`,
        close() {},
      };
      if (scenario.removed) setTimeout(() => connection.onclose?.(new CallError("revoked", revocationText("host", computer.name))), 300);
      return connection;
    },
    forget: async (hostId) => {
      entry(hostId).paired = false;
    },
  };
}

/** The provider for this page: the kit's tablet client when start made one, else by the remote parameter. */
export function chooseProvider(client: RemoteProvider | null, remoteParam: string | null, scenario: MockScenario = {}, shellPlatform: string | null = null): RemoteProvider {
  if (client) return client;
  if (remoteParam === "mock") return mockProvider(scenario);
  const dev = devAddress(remoteParam);
  if (dev) return devProvider(dev, shellPlatform);
  return stubProvider(remoteParam === "stub");
}
