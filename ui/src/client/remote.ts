// The place of the tablet's link to a paired computer. The tablet screens hand a connection over
// with setRemoteConnection; until then every request fails with "remote_offline".

import { CallError, replyError } from "./errors";

export interface RemoteReply {
  status: number;
  body: Uint8Array | string;
  type?: string;
}

export interface RemoteConnection {
  host: { id: string; name: string; platform?: string; online?: boolean; paired?: boolean };
  request(method: string, path: string, body: string): Promise<RemoteReply>;
  /** Signs a decision with this tablet's device key, answering the signed text. */
  signDecision?(decision: { kind: string; id: string; decision: string; extra: unknown }): Promise<string>;
  close(): void;
}

let current: RemoteConnection | null = null;

export function setRemoteConnection(connection: RemoteConnection | null): void {
  current = connection;
}

export function remoteConnection(): RemoteConnection | null {
  return current;
}

export function offline(message = "not connected to the computer"): CallError {
  return new CallError("remote_offline", message);
}

function replyText(body: Uint8Array | string): string {
  return typeof body === "string" ? body : new TextDecoder().decode(body);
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
    body = JSON.parse(replyText(reply.body));
  } catch {
    throw new CallError("internal", `HTTP ${reply.status}`);
  }
  const hasError = typeof body === "object" && body !== null && (body as { error?: unknown }).error != null;
  if (reply.status !== 200 || hasError) throw replyError(reply.status, body);
  return (body as { result?: unknown }).result;
}
