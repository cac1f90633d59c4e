// A link to a computer as the request client takes it: requests answer bytes, streams look like
// sockets, decisions are signed with this tablet's key, and the ways a link can end become the
// failures the tablet screens tell apart, with the words for a removal.

import type { RemoteConnection, RemoteHost, RemoteSocket } from "../client/remote";
import { remoteFailure, revocationText } from "./failures";

/** The part of the kit's link to one computer that the tablet uses. */
export interface ChannelLink {
  request(method: string, path: string, body?: string | Uint8Array): Promise<{ status: number; data: Uint8Array; type: string }>;
  stream(path: string): ChannelStream;
  close(): void;
  onclose: ((event: { reason: string; code: string; revoked: boolean; by: string | null }) => void) | null;
  onhost: ((host: { name: string; platform: string | null }) => void) | null;
}

export interface ChannelStream {
  readyState: number;
  onopen: (() => void) | null;
  onmessage: ((data: string | Uint8Array) => void) | null;
  onclose: ((code: number, reason: string) => void) | null;
  close(code?: number, reason?: string): void;
}

function socketOf(stream: ChannelStream): RemoteSocket {
  const socket: RemoteSocket = {
    get readyState() {
      return stream.readyState;
    },
    onopen: null,
    onmessage: null,
    onclose: null,
    onerror: null,
    close: (code, reason) => stream.close(code, reason),
  };
  stream.onopen = () => socket.onopen?.();
  stream.onmessage = (data) => socket.onmessage?.({ data });
  stream.onclose = (code, reason) => socket.onclose?.({ code, reason });
  return socket;
}

/** How a link's end reads on the tablet: a removal by someone else, a refusal, an unknown tablet or the network. */
export function linkEnd(event: { reason: string; code: string; revoked: boolean; by: string | null }, computer: string, self: string): { code: string; message: string } {
  if (event.revoked && event.by !== self)
    return { code: "revoked", message: revocationText(event.by === null || event.by === "computer" ? "host" : "other", computer) };
  if (event.code === "forbidden") return { code: "denied", message: event.reason };
  return remoteFailure({ code: event.code, message: event.reason });
}

export function linkConnection(
  link: ChannelLink,
  host: RemoteHost,
  deviceId: string,
  signDecision: RemoteConnection["signDecision"],
): RemoteConnection {
  const connection: RemoteConnection = {
    host: { ...host, online: true, paired: true },
    request: async (method, path, body) => {
      const answer = await link.request(method, path, body);
      return { status: answer.status, body: answer.data, type: answer.type };
    },
    stream: (path) => socketOf(link.stream(path)),
    signDecision,
    close: () => link.close(),
  };
  link.onhost = ({ name, platform }) => {
    connection.host = { ...connection.host, name, ...(platform ? { platform } : {}) };
    connection.onhost?.(connection.host);
  };
  link.onclose = (event) => connection.onclose?.(linkEnd(event, connection.host.name, deviceId));
  return connection;
}
