// The event registry: handlers per core event name, and the one event source per page that the
// first subscription starts (the desktop shell's "core" event or the bridge's event stream).

import { backendKind, bridgeAddress } from "./mode";

export type EventHandler = (payload: unknown) => void;

const handlers = new Map<string, Set<EventHandler>>();
let sourceStarted = false;

export function deliverEvent(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`event handler for "${name}" failed`, error);
    }
  }
}

/** Subscribes to a core event (or the pseudo-event "remote"); answers the unsubscribe function. */
export function onCoreEvent(name: string, handler: EventHandler): () => void {
  startEventSource();
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  // A handler added twice must still be removable once per subscription.
  const entry: EventHandler = (payload) => handler(payload);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

/** Delivers one {name, payload} message; anything else is ignored. */
export function deliverMessage(message: unknown): void {
  if (typeof message !== "object" || message === null) return;
  const { name, payload } = message as { name?: unknown; payload?: unknown };
  if (typeof name === "string") deliverEvent(name, payload);
}

export const BRIDGE_RECONNECT_MS = 1500;

/**
 * Keeps a server-sent-event source open on the bridge, reopening it 1.5 s after any error. Each
 * open is told as "resync", as the core tells a lagging stream: whatever changed before the stream
 * was (re)opened reached no one, so what the page read then may be stale.
 */
export function openBridgeEvents(
  url: string,
  makeSource: (url: string) => EventSource = (u) => new EventSource(u),
): () => void {
  let source: EventSource | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const open = () => {
    timer = null;
    if (stopped) return;
    const current = makeSource(url);
    source = current;
    current.onopen = () => deliverEvent("resync", { streamOpened: true });
    current.onmessage = (event: MessageEvent) => {
      try {
        deliverMessage(JSON.parse(String(event.data)));
      } catch {
        // a broken message never stops the stream
      }
    };
    current.onerror = () => {
      current.close();
      if (source === current && !stopped) timer = setTimeout(open, BRIDGE_RECONNECT_MS);
    };
  };
  open();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    source?.close();
  };
}

function startEventSource(): void {
  if (sourceStarted) return;
  sourceStarted = true;
  switch (backendKind()) {
    case "desktop":
      void import("./shell/event").then(({ listen }) =>
        listen("core", (payload) => deliverMessage(payload)),
      );
      break;
    case "bridge":
      if (typeof EventSource !== "undefined") openBridgeEvents(`${bridgeAddress}/events`);
      break;
    default:
      // The mock back end calls deliverEvent itself; the remote stream follows the connection.
      break;
  }
}
