// The place of the tablet's link to a paired computer. The tablet screens hand a connection over
// with setRemoteConnection; until then every request fails with "remote_offline". Each connection
// carries its own event stream, stopped when the next one (or none) takes its place.

import { CallError, replyError } from "./errors";
import { deliverEvent } from "./events";
import { bodyText, remoteEventStream } from "./remoteEvents";
import type { RemoteConnection, RemoteReply } from "./remoteLink";

export type { RemoteConnection, RemoteHost, RemoteReply, RemoteSocket } from "./remoteLink";

let current: RemoteConnection | null = null;
let stopEvents: (() => void) | null = null;

export function setRemoteConnection(connection: RemoteConnection | null): void {
  stopEvents?.();
  stopEvents = null;
  current = connection;
  if (connection) stopEvents = remoteEventStream(connection, deliverEvent);
}

export function remoteConnection(): RemoteConnection | null {
  return current;
}

export function offline(message = "not connected to the computer"): CallError {
  return new CallError("remote_offline", message);
}

export async function sendOverLink(
  connection: RemoteConnection,
  method: string,
  params: unknown,
): Promise<unknown> {
  let reply: RemoteReply;
  try {
    reply = await connection.request("POST", "/rpc", JSON.stringify({ method, params: params ?? {} }));
  } catch (error) {
    throw offline(error instanceof Error ? error.message : String(error));
  }
  let body: unknown;
  try {
    body = JSON.parse(bodyText(reply.body));
  } catch {
    throw new CallError("internal", `HTTP ${reply.status}`);
  }
  const hasError = typeof body === "object" && body !== null && (body as { error?: unknown }).error != null;
  if (reply.status !== 200 || hasError) throw replyError(reply.status, body);
  return (body as { result?: unknown }).result;
}
