// What the tablet client and its relay side ask of each other: the computer list, pairing and
// links one way, push registrations and revocations the other.

import type { RemoteConnection, RemoteHost } from "../client/remote";
import type { ChannelLink } from "./linkConnection";
import type { ComputerEntry, PairCallbacks } from "./provider";

/** A link the relay side opened to one computer, with the way decisions are signed on it. */
export interface OpenedLink {
  link: ChannelLink;
  host: RemoteHost;
  signDecision: RemoteConnection["signDecision"];
}

/** The relay side of the client: the computer list, pairing and links (built on the kit's link). */
export interface RelayClient {
  hosts(): Promise<ComputerEntry[]>;
  pair(hostId: string, callbacks: PairCallbacks): Promise<void>;
  connect(hostId: string): Promise<OpenedLink>;
  forget(hostId: string): Promise<void>;
  /** The host ids of the paired computers. */
  pairedHosts(): string[];
  registerPush(hostId: string, push: unknown): Promise<void>;
  connectionLog(hostId: string, limit?: number): Promise<unknown[]>;
}

/** What the relay side asks of the rest of the client, and tells it. */
export interface RelayHooks {
  /** The push registration a computer gets when this tablet registers with it. */
  push(): Promise<unknown>;
  /** A computer removed this tablet, or no longer knows it. */
  revoked(hostId: string): void;
}
