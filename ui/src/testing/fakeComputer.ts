// A computer and its relay for the page's link tests, in the page: it answers the relay's
// "ready", plays the computer's side of the channel handshake with its own keys for the tablets
// it knows, answers pings and requests from a table of routes, and can forget its tablets or have
// the relay close a socket. Tests await what the tablet does instead of waiting for time.

import { b64url, concatBytes, fromB64url } from "../client/remote/bytes";
import {
  type AgreementKey,
  ChannelCipher,
  channelKeys,
  MessageAssembler,
  messagePlaintexts,
  newAgreementKey,
  transcriptHash,
} from "../client/remote/channel";
import type { LinkSocket } from "../client/remote/link";
import { randomBytes } from "../client/remote/webcrypto";

export interface Asked {
  method: string;
  path: string;
  body: unknown;
}

export type Routes = (asked: Asked) => { status: number; body: unknown };

type Message = Record<string, unknown>;

export class FakeComputer {
  readonly asked: Asked[] = [];
  readonly sockets: FakeRelaySocket[] = [];
  /** The paired tablets' agreement keys by device id, as pairing would have left them. */
  readonly tablets = new Map<string, Uint8Array>();
  /** False once the computer no longer knows its tablets: handshakes are answered "unpaired". */
  knowsTablet = true;
  private readonly waiters: (() => void)[] = [];

  private constructor(
    readonly key: AgreementKey,
    readonly hostId: string,
    private readonly routes: Routes,
  ) {}

  static async start(routes: Routes, hostId = "h1"): Promise<FakeComputer> {
    return new FakeComputer(await newAgreementKey(), hostId, routes);
  }

  get publicKeyText(): string {
    return b64url(this.key.publicKey);
  }

  /** The socket maker a link takes. */
  socket = (url: string): LinkSocket => {
    const socket = new FakeRelaySocket(this, new URL(url).searchParams.get("device") ?? "");
    this.sockets.push(socket);
    this.wake();
    return socket;
  };

  /** Resolves with the `n`th socket (from 1) once the tablet opened it. */
  opened(n: number): Promise<FakeRelaySocket> {
    return this.when(() => this.sockets[n - 1]);
  }

  /** @internal */
  answer(asked: Asked): { status: number; body: unknown } {
    this.asked.push(asked);
    this.wake();
    return this.routes(asked);
  }

  private when<T>(seen: () => T | undefined): Promise<T> {
    return new Promise((resolve) => {
      const check = () => {
        const value = seen();
        if (value === undefined) this.waiters.push(check);
        else resolve(value);
      };
      check();
    });
  }

  private wake(): void {
    for (const waiter of this.waiters.splice(0)) waiter();
  }
}

export class FakeRelaySocket implements LinkSocket {
  binaryType = "blob";
  readyState = 1;
  onopen: LinkSocket["onopen"] = null;
  onmessage: LinkSocket["onmessage"] = null;
  onclose: LinkSocket["onclose"] = null;
  onerror: LinkSocket["onerror"] = null;
  private cipher: ChannelCipher | null = null;
  private readonly assembler = new MessageAssembler();
  private readyWaiters: (() => void)[] = [];
  private pinged = false;
  private steps: Promise<void> = Promise.resolve();

  constructor(
    private readonly computer: FakeComputer,
    private readonly device: string,
  ) {
    queueMicrotask(() => this.text({ op: "ready", online: true }));
  }

  /** Resolves once the channel answered the tablet's first ping. */
  channelReady(): Promise<void> {
    return new Promise((resolve) => (this.pinged ? resolve() : this.readyWaiters.push(resolve)));
  }

  /** The relay closes this socket, as it does with its own codes. */
  drop(code: number, reason: string): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }

  send(data: string | Uint8Array): void {
    this.steps = this.steps.then(() => (typeof data === "string" ? this.onText(JSON.parse(data) as Message) : this.onFrame(new Uint8Array(data))));
  }

  close(code = 1000, reason = ""): void {
    this.drop(code, reason);
  }

  private text(message: Message): void {
    if (this.readyState === 1) this.onmessage?.({ data: JSON.stringify(message) });
  }

  private async sendMessage(message: Message): Promise<void> {
    for (const plain of messagePlaintexts(message)) {
      const frame = await this.cipher!.seal(plain);
      if (this.readyState === 1) this.onmessage?.({ data: frame.buffer.slice(frame.byteOffset, frame.byteOffset + frame.byteLength) });
    }
  }

  private async onText(message: Message): Promise<void> {
    if (message.op !== "hs1") return;
    const tabletStatic = this.computer.tablets.get(this.device);
    if (!this.computer.knowsTablet || !tabletStatic) return this.text({ op: "unpaired" });
    const tabletEphemeral = fromB64url(String(message.e));
    const tabletNonce = fromB64url(String(message.n));
    const ephemeral = await newAgreementKey();
    const nonce = randomBytes(16);
    const own = this.computer.key;
    const secrets = concatBytes(
      await own.agree(tabletEphemeral),
      await ephemeral.agree(tabletStatic),
      await ephemeral.agree(tabletEphemeral),
      await own.agree(tabletStatic),
    );
    const salt = await transcriptHash({
      deviceStatic: tabletStatic,
      hostStatic: own.publicKey,
      deviceEphemeral: tabletEphemeral,
      hostEphemeral: ephemeral.publicKey,
      deviceNonce: tabletNonce,
      hostNonce: nonce,
      hostId: this.computer.hostId,
      deviceId: this.device,
    });
    const [clientToHost, hostToClient] = await channelKeys(salt, secrets);
    this.cipher = await ChannelCipher.fromKeys(hostToClient, clientToHost, "hostToClient", "clientToHost");
    this.text({ op: "hs2", e: b64url(ephemeral.publicKey), n: b64url(nonce) });
  }

  private async onFrame(frame: Uint8Array): Promise<void> {
    if (!this.cipher) return;
    const received = this.assembler.take(await this.cipher!.open(frame));
    if (received.kind !== "message") return;
    const message = received.message as Message;
    if (message.t === "ping") {
      await this.sendMessage({ t: "pong" });
      this.pinged = true;
      for (const waiter of this.readyWaiters.splice(0)) waiter();
    }
    if (message.t === "req") {
      const body = typeof message.b === "string" && message.b ? (JSON.parse(message.b) as unknown) : undefined;
      const answer = this.computer.answer({ method: String(message.m), path: String(message.p), body });
      await this.sendMessage({ t: "res", id: message.id, s: answer.status, ct: "application/json", b: JSON.stringify(answer.body) });
    }
  }
}
