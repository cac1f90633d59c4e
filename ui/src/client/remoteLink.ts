// The shapes of a tablet's link to a paired computer: its requests, its streams and the host it
// reaches.

export interface RemoteReply {
  status: number;
  body: Uint8Array | string;
  type?: string;
}

/** A stream opened over the link, shaped like a WebSocket so the page can treat both alike. */
export interface RemoteSocket {
  readonly readyState: number;
  onopen: (() => void) | null;
  onmessage: ((event: { data: string | Uint8Array }) => void) | null;
  onclose: ((event: { code?: number; reason?: string }) => void) | null;
  onerror: ((error: unknown) => void) | null;
  close(code?: number, reason?: string): void;
}

export interface RemoteHost {
  id: string;
  name: string;
  platform?: string | null;
  online?: boolean;
  paired?: boolean;
}

export interface RemoteConnection {
  host: RemoteHost;
  request(method: string, path: string, body: string): Promise<RemoteReply>;
  stream(path: string): RemoteSocket;
  /** Signs a decision with this tablet's device key, answering the signed text. */
  signDecision?(decision: { kind: string; id: string; decision: string; extra: unknown }): Promise<string>;
  close(): void;
  onclose?: ((error: { code: string; message: string }) => void) | null;
  onhost?: ((host: RemoteHost) => void) | null;
}
