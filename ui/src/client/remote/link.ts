// One link from the tablet to a paired computer: a WebSocket to the relay, the encrypted channel
// inside it (channel.ts), and inside the channel HTTP-style requests, streams and keep-alives.
//
// Frames are opened strictly in arrival order; one that fails to open, or a message of too many
// pieces, shuts the link down and closes the socket "for safety". Every request needs a ready
// channel; a computer that removes the tablet says "revoked" and the link ends as "forbidden".

import { CallError } from "../errors";
import { type AgreementKey, type ChannelCipher, ClientHandshake, MessageAssembler, messagePlaintexts, streamPlaintexts } from "./channel";

/** The part of a WebSocket the link uses; `ws` in Node and the browser's own both fit. */
export interface LinkSocket {
  binaryType: string;
  readyState: number;
  send(data: string | Uint8Array): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export interface LinkOptions {
  relay: string;
  hostId: string;
  deviceId: string;
  agreement: AgreementKey;
  hostKey: Uint8Array;
  ticket?: () => Promise<string | null>;
  socket: (url: string, protocols: string[]) => LinkSocket;
}

export interface LinkAnswer {
  status: number;
  body: string;
  data: Uint8Array;
  type: string;
  base64: boolean;
  headers: Record<string, string>;
}

type Message = Record<string, unknown>;
type State = "idle" | "connecting" | "ready" | "closed";

const DROPPED_HEADERS = new Set(["connection", "content-length", "host", "http2-settings", "keep-alive", "proxy-authenticate",
  "proxy-authorization", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"]);
const HEADER_NAME = /^[a-z0-9!#$%&'*+\-.^_`|~]{1,64}$/;
const HEADER_CONTROL = /[\u0000-\u0008\u000a-\u001f\u007f-\u009f]/;

/** The headers that may cross the channel, as the computer's side accepts them. */
export function filterHeaders(given: Record<string, unknown>): Record<string, string> {
  const out: Record<string, string> = {};
  let bytes = 0;
  for (const [rawName, rawValue] of Object.entries(given)) {
    if (typeof rawValue !== "string") throw new CallError("bad_headers", "Header names and values are strings.");
    const name = rawName.trim().toLowerCase();
    if (!HEADER_NAME.test(name)) throw new CallError("bad_headers", `Not a header name: ${JSON.stringify(rawName)}`);
    if (DROPPED_HEADERS.has(name)) continue;
    const value = rawValue.replace(/^[ \t]+|[ \t]+$/g, "");
    if (HEADER_CONTROL.test(value) || new TextEncoder().encode(value).length > 4096)
      throw new CallError("bad_headers", `Not a value header ${name} may carry.`);
    out[name] = name in out ? `${out[name]}, ${value}` : value;
    if (Object.keys(out).length > 32) throw new CallError("headers_too_large", "At most 32 headers.");
  }
  for (const [name, value] of Object.entries(out)) bytes += new TextEncoder().encode(name + value).length;
  if (bytes > 8192) throw new CallError("headers_too_large", "At most 8192 bytes of headers.");
  return out;
}

function fromBase64(text: string): Uint8Array {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
}

/** Where a tablet's socket to one computer opens on the relay. */
export function relaySocketAddress(relay: string, hostId: string, deviceId: string): string {
  const base = relay.replace(/^http/, "ws").replace(/\/+$/, "");
  return `${base}/hosts/${encodeURIComponent(hostId)}/connect?role=client&device=${encodeURIComponent(deviceId)}`;
}

/** The subprotocols a tablet offers: the product's, and the ticket when signed in. */
export function relayProtocols(ticket: string | null): string[] {
  return ticket ? ["lanternix.v1", `ticket.${ticket}`] : ["lanternix.v1"];
}

/** The failure a relay close code stands for. */
export function closeCodeName(code: number): string {
  return code === 4401 ? "unauthorized" : code === 4403 ? "forbidden" : code === 4404 ? "no_host" : "relay_closed";
}

export class LinkStream {
  readyState = 0;
  onopen: (() => void) | null = null;
  onmessage: ((data: string | Uint8Array) => void) | null = null;
  onclose: ((code: number, reason: string) => void) | null = null;

  constructor(readonly sid: number, private readonly link: HostLink) {}

  send(data: string | Uint8Array): Promise<void> {
    if (this.readyState !== 1) throw new CallError("closed", "not open");
    return typeof data === "string" ? this.link.sendMessage({ t: "text", sid: this.sid, d: data }) : this.link.sendData(this.sid, data);
  }

  close(code = 1000, reason = ""): void {
    if (this.readyState >= 2) return;
    void this.link.sendMessage({ t: "close", sid: this.sid, code, reason }).catch(() => undefined);
    this.ended(code, reason);
  }

  /** @internal */
  ended(code: number, reason: string): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.link.forget(this.sid);
    this.onclose?.(code, reason);
  }
}

export class HostLink {
  state: State = "idle";
  revokedBy: string | null = null;
  onclose: ((event: { reason: string; code: string; revoked: boolean; by: string | null; wasReady: boolean }) => void) | null = null;
  onhost: ((host: { name: string; platform: string | null }) => void) | null = null;
  /** Every channel message as it arrives, before the link acts on it. */
  onchannelmessage: ((message: Message) => void) | null = null;

  private socket: LinkSocket | null = null;
  private cipher: ChannelCipher | null = null;
  private readonly assembler = new MessageAssembler();
  private connecting: Promise<void> | null = null;
  private readyWaiter: { resolve: () => void; reject: (error: CallError) => void } | null = null;
  private relayWaiter: ((message: Message) => void) | null = null;
  private readonly pending = new Map<number, { resolve: (answer: LinkAnswer) => void; reject: (error: CallError) => void }>();
  private readonly streams = new Map<number, LinkStream>();
  private nextId = 1;
  private nextSid = 1;
  private wasReady = false;
  private frames: Promise<void> = Promise.resolve();
  private keepAlive: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly options: LinkOptions) {}

  connect(): Promise<void> {
    if (this.state === "ready") return Promise.resolve();
    if (this.connecting) return this.connecting;
    this.state = "connecting";
    this.connecting = this.open().finally(() => (this.connecting = null));
    return this.connecting;
  }

  async request(method: string, path: string, body?: string | Uint8Array, options: number | { timeoutMs?: number; headers?: Record<string, unknown> } = {}): Promise<LinkAnswer> {
    const { timeoutMs = 90000, headers = {} } = typeof options === "number" ? { timeoutMs: options } : options;
    const h = filterHeaders(headers);
    await this.connect();
    const id = this.nextId++;
    const message: Message = { t: "req", id, m: method, p: path, rb64: true };
    if (Object.keys(h).length) message.h = h;
    if (typeof body === "string") message.b = body;
    else if (body) Object.assign(message, { b: toBase64(body), b64: true });
    return new Promise<LinkAnswer>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new CallError("timeout", "The computer did not answer in time."));
      }, timeoutMs);
      const done = <T>(settle: (value: T) => void) => (value: T) => {
        clearTimeout(timer);
        settle(value);
      };
      this.pending.set(id, { resolve: done(resolve), reject: done(reject) });
      this.sendMessage(message).catch((error) => {
        this.pending.delete(id);
        done(reject)(error);
      });
    });
  }

  async json(method: string, path: string, body?: unknown, options: number | { timeoutMs?: number; headers?: Record<string, unknown> } = {}): Promise<unknown> {
    const given = typeof options === "number" ? { timeoutMs: options } : options;
    const headers = { ...(given.headers ?? {}) };
    if (body !== undefined && !Object.keys(headers).some((name) => name.toLowerCase() === "content-type"))
      headers["content-type"] = "application/json";
    const answer = await this.request(method, path, body === undefined ? undefined : JSON.stringify(body), { ...given, headers });
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(answer.body);
    } catch {
      parsed = null;
    }
    if (answer.status >= 400) {
      const record = (parsed ?? {}) as Record<string, unknown>;
      const code = typeof record.error === "string" ? record.error : "http";
      const message = typeof record.message === "string" ? record.message : typeof record.error === "string" ? record.error : `HTTP ${answer.status}`;
      throw new CallError(code, message, { status: answer.status });
    }
    return parsed;
  }

  info(): Promise<unknown> {
    return this.json("GET", "/_remote/info");
  }

  stream(path: string): LinkStream {
    const stream = new LinkStream(this.nextSid++, this);
    this.streams.set(stream.sid, stream);
    this.connect()
      .then(() => this.sendMessage({ t: "open", sid: stream.sid, p: path }))
      .catch((error: CallError) => stream.ended(1011, error.message));
    return stream;
  }

  close(): void {
    this.socket?.close(1000, "bye");
    this.shutdown("closed", "closed");
  }

  /** @internal */
  async sendMessage(message: Message, handshake = false): Promise<void> {
    if (!this.cipher || (this.state !== "ready" && !handshake)) throw new CallError("closed", "Not connected to the computer.");
    for (const plain of messagePlaintexts(message)) this.socket?.send(await this.cipher.seal(plain));
  }

  /** @internal */
  async sendData(sid: number, data: Uint8Array): Promise<void> {
    if (!this.cipher || this.state !== "ready") throw new CallError("closed", "Not connected to the computer.");
    for (const plain of streamPlaintexts(sid, data)) this.socket?.send(await this.cipher.seal(plain));
  }

  /** @internal */
  forget(sid: number): void {
    this.streams.delete(sid);
  }

  private async open(): Promise<void> {
    const ticket = this.options.ticket ? await this.options.ticket() : null;
    const socket = this.options.socket(relaySocketAddress(this.options.relay, this.options.hostId, this.options.deviceId), relayProtocols(ticket));
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    const ready = new Promise<void>((resolve, reject) => (this.readyWaiter = { resolve, reject }));
    ready.catch(() => undefined);
    const relayMessage = () => new Promise<Message>((resolve) => (this.relayWaiter = resolve));
    socket.onerror = () => this.fail("relay_unreachable", "The relay cannot be reached.");
    socket.onclose = (event) => {
      this.frames = this.frames.then(() => this.shutdown(event.reason || "The relay closed the connection.", closeCodeName(event.code)));
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") {
        this.onRelayText(JSON.parse(event.data) as Message);
        return;
      }
      const frame = new Uint8Array(event.data as ArrayBuffer);
      this.frames = this.frames.then(() => this.onFrame(frame));
    };
    const ended = (message: Message) => {
      if (message.op === "closed") throw new CallError(String(message.code), String(message.reason));
      return message;
    };
    const first = ended(await relayMessage());
    if (first.op === "error") throw this.fail(String(first.error ?? "error"), String(first.message ?? "Relay error"));
    if (first.op !== "ready" || first.online === false) throw this.fail("host_offline", "The computer is offline.");
    const handshake = await ClientHandshake.begin(this.options.agreement, this.options.hostKey, this.options.hostId, this.options.deviceId);
    socket.send(JSON.stringify(handshake.hello()));
    const answer = ended(await relayMessage());
    // Plain relay text: the pin stays, whoever said it.
    if (answer.op === "unpaired") throw this.fail("not_paired", "The computer does not recognise this tablet.");
    if (answer.op !== "hs2") throw this.fail("handshake", String(answer.reason ?? "Handshake failed."));
    this.cipher = await handshake.finish(answer);
    await this.sendMessage({ t: "ping" }, true);
    const limit = setTimeout(() => this.fail("timeout", "The computer did not answer."), 20000);
    try {
      await ready;
    } finally {
      clearTimeout(limit);
    }
  }

  private onRelayText(message: Message): void {
    if (message.op === "host" && message.online === false) {
      this.shutdown("The computer went offline.", "host_offline");
      return;
    }
    const waiter = this.relayWaiter;
    this.relayWaiter = null;
    waiter?.(message);
  }

  private async onFrame(frame: Uint8Array): Promise<void> {
    if (!this.cipher || this.state === "closed") return;
    let received;
    try {
      received = this.assembler.take(await this.cipher.open(frame));
    } catch (error) {
      const tooLarge = (error as CallError).code === "too_large";
      this.socket?.close(4000, "bad frame");
      this.shutdown(tooLarge ? "A message was too large." : "The channel failed to decrypt (closed for safety).", tooLarge ? "too_large" : "bad_frame");
      return;
    }
    if (received.kind === "stream") {
      const stream = this.streams.get(received.sid);
      if (stream?.readyState === 1) stream.onmessage?.(received.data);
    } else if (received.kind === "message" && received.message && typeof received.message === "object") {
      this.onMessage(received.message as Message);
    }
  }

  private onMessage(message: Message): void {
    this.onchannelmessage?.(message);
    const sid = typeof message.sid === "number" ? message.sid : -1;
    switch (message.t) {
      case "ping":
      case "pong":
        if (message.t === "ping") void this.sendMessage({ t: "pong" }, true).catch(() => undefined);
        if (this.state === "connecting") this.becomeReady();
        return;
      case "res":
        return this.onAnswer(message);
      case "opened": {
        const stream = this.streams.get(sid);
        if (stream && stream.readyState === 0) {
          stream.readyState = 1;
          stream.onopen?.();
        }
        return;
      }
      case "text": {
        const stream = this.streams.get(sid);
        if (stream?.readyState === 1) stream.onmessage?.(typeof message.d === "string" ? message.d : "");
        return;
      }
      case "close":
        this.streams.get(sid)?.ended(typeof message.code === "number" ? message.code : 1000, typeof message.reason === "string" ? message.reason : "");
        return;
      case "revoked":
        this.revokedBy = typeof message.by === "string" ? message.by : "computer";
        this.socket?.close(1000, "revoked");
        this.shutdown("This screen was removed on the computer.", "forbidden");
        return;
      case "host": {
        const name = typeof message.name === "string" ? message.name.trim() : "";
        if (name) this.onhost?.({ name, platform: typeof message.platform === "string" ? message.platform : null });
        return;
      }
    }
  }

  private onAnswer(message: Message): void {
    const id = typeof message.id === "number" ? message.id : -1;
    const waiter = this.pending.get(id);
    if (!waiter) return;
    this.pending.delete(id);
    const text = typeof message.b === "string" ? message.b : "";
    const base64 = message.b64 === true;
    let data: Uint8Array;
    try {
      data = base64 ? fromBase64(text) : new TextEncoder().encode(text);
    } catch {
      waiter.reject(new CallError("bad_body", "The computer sent a body that does not decode."));
      return;
    }
    const headers: Record<string, string> = {};
    for (const [name, value] of Object.entries((message.h ?? {}) as Record<string, unknown>)) {
      if (typeof value === "string") headers[name.toLowerCase()] = value;
    }
    waiter.resolve({
      status: typeof message.s === "number" ? message.s : 0,
      body: base64 ? new TextDecoder().decode(data) : text,
      data,
      type: typeof message.ct === "string" ? message.ct : "application/json",
      base64,
      headers,
    });
  }

  private becomeReady(): void {
    this.state = "ready";
    this.wasReady = true;
    this.keepAlive = setInterval(() => void this.sendMessage({ t: "ping" }).catch(() => undefined), 25000);
    this.readyWaiter?.resolve();
    this.readyWaiter = null;
  }

  private fail(code: string, message: string): CallError {
    const error = new CallError(code, message);
    this.shutdown(message, code);
    return error;
  }

  private shutdown(reason: string, code: string): void {
    if (this.state === "closed" && !this.readyWaiter && !this.pending.size && !this.streams.size) return;
    this.state = "closed";
    if (this.keepAlive) clearInterval(this.keepAlive);
    this.keepAlive = null;
    this.cipher = null;
    const error = new CallError(code, reason);
    this.readyWaiter?.reject(error);
    this.readyWaiter = null;
    const waiter = this.relayWaiter;
    this.relayWaiter = null;
    waiter?.({ op: "closed", code, reason });
    for (const pending of this.pending.values()) pending.reject(error);
    this.pending.clear();
    for (const stream of [...this.streams.values()]) stream.ended(1012, reason);
    if (this.socket && this.socket.readyState <= 1) this.socket.close(1000, "closed");
    this.onclose?.({ reason, code, revoked: this.revokedBy !== null, by: this.revokedBy, wasReady: this.wasReady });
  }
}
