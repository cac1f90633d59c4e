// Which computer the tablet is connected to, and how that link is doing: the state the tablet
// wrapper shows (the app, a reconnecting bar, a connecting card or the pairing screen). One
// computer at a time; the last one is remembered and reconnected at start, but a computer that
// removed this tablet is forgotten and never reconnected by itself.

import type { RemoteConnection, RemoteHost } from "../client/remote";
import { remoteFailure } from "./failures";
import type { RemoteProvider } from "./provider";

export const HOST_KEY = "lanternix.remote.host";

export type LinkPhase = "unpaired" | "connecting" | "open" | "lost";

export interface LinkState {
  phase: LinkPhase;
  host: RemoteHost | null;
  error: string | null;
  errorCode: string | null;
}

export interface LinkPlace {
  provider: RemoteProvider;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  setConnection(connection: RemoteConnection | null): void;
  onRemoteEvent(handler: (payload: unknown) => void): () => void;
}

const FORGETS_HOST = new Set(["revoked", "not_paired"]);

function readHost(text: string | null): RemoteHost | null {
  try {
    const host = text === null ? null : (JSON.parse(text) as RemoteHost | null);
    return host && typeof host.id === "string" && host.id ? host : null;
  } catch {
    return null;
  }
}

export class TabletLink {
  private state: LinkState = { phase: "unpaired", host: null, error: null, errorCode: null };
  private readonly listeners = new Set<() => void>();
  private attempt = 0;
  private started = false;

  constructor(private readonly place: LinkPlace) {}

  snapshot = (): LinkState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  storedHost(): RemoteHost | null {
    return readHost(this.place.storage.getItem(HOST_KEY));
  }

  /** Once per page: follows the event stream's state, then reconnects the remembered computer. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.place.onRemoteEvent((payload) => {
      const { state, error } = (payload ?? {}) as { state?: unknown; error?: unknown };
      if (state === "open") this.set({ phase: "open", error: null, errorCode: null });
      else if (state === "lost" && this.state.phase === "open")
        this.set({ phase: "lost", error: typeof error === "string" ? error : null });
    });
    const stored = this.storedHost();
    if (stored) void this.connect(stored);
  }

  async connect(host: RemoteHost): Promise<void> {
    const attempt = ++this.attempt;
    this.set({ phase: "connecting", host, error: null, errorCode: null });
    let connection: RemoteConnection;
    try {
      connection = await this.place.provider.connect(host.id);
    } catch (error) {
      if (attempt === this.attempt) this.ended(error);
      return;
    }
    if (attempt !== this.attempt) {
      connection.close();
      return;
    }
    const linked = { ...host, ...connection.host, paired: true };
    this.place.storage.setItem(HOST_KEY, JSON.stringify(linked));
    connection.onclose = (error) => {
      if (attempt !== this.attempt) return;
      this.place.setConnection(null);
      this.ended(error);
    };
    connection.onhost = (changed) => {
      if (attempt !== this.attempt) return;
      const named = { ...this.state.host!, ...changed };
      this.place.storage.setItem(HOST_KEY, JSON.stringify(named));
      this.set({ host: named });
    };
    this.place.setConnection(connection);
    this.set({ phase: "open", host: linked });
  }

  disconnect(): void {
    this.attempt += 1;
    this.place.setConnection(null);
    this.place.storage.removeItem(HOST_KEY);
    this.set({ phase: "unpaired", error: null, errorCode: null });
  }

  async forget(host: RemoteHost): Promise<void> {
    await this.place.provider.forget(host.id);
    if (this.state.host?.id === host.id) this.disconnect();
  }

  private ended(error: unknown): void {
    const failure = remoteFailure(error);
    if (FORGETS_HOST.has(failure.code)) this.place.storage.removeItem(HOST_KEY);
    this.set({ phase: "unpaired", error: failure.message, errorCode: failure.code });
  }

  private set(patch: Partial<LinkState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}
