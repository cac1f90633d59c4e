// The event stream of a tablet's connection: "/events" on the link, reopened after every loss
// with a growing pause (1, 2, 4, 8, then 15 s for ever), and told to the screens as the
// pseudo-event "remote" so they can say the link is down and reload what they show once it is
// back.

import type { RemoteConnection, RemoteSocket } from "./remoteLink";

export const REMOTE_EVENTS_PATH = "/events";
const OPEN = 1;

/** The pause before the attempt that follows `failures` attempts without an open stream. */
export function reconnectDelay(failures: number): number {
  return Math.min(15000, 1000 * 2 ** Math.min(failures, 4));
}

/** A reply or message body as text: bytes are read as UTF-8. */
export function bodyText(data: string | Uint8Array): string {
  return typeof data === "string" ? data : new TextDecoder().decode(data);
}

/** Keeps the connection's event stream open until the answered function stops it. */
export function remoteEventStream(
  connection: RemoteConnection,
  deliver: (name: string, payload: unknown) => void,
): () => void {
  let stopped = false;
  let failures = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let socket: RemoteSocket | null = null;
  const host = () => connection.host.name;

  const lost = (error: string | null) => {
    if (stopped) return;
    socket = null;
    deliver("remote", { state: "lost", host: host(), error });
    timer = setTimeout(attempt, reconnectDelay(failures));
    failures += 1;
  };

  const attempt = () => {
    timer = null;
    if (stopped) return;
    deliver("remote", { state: "connecting", host: host() });
    let opened: RemoteSocket;
    try {
      opened = connection.stream(REMOTE_EVENTS_PATH);
    } catch (error) {
      lost(error instanceof Error ? error.message : String(error));
      return;
    }
    socket = opened;
    const onOpen = () => {
      if (socket !== opened || stopped) return;
      failures = 0;
      deliver("remote", { state: "open", host: host() });
    };
    opened.onopen = onOpen;
    opened.onmessage = (event) => {
      if (socket !== opened) return;
      let message: { name?: unknown; payload?: unknown } | null;
      try {
        message = JSON.parse(bodyText(event.data));
      } catch {
        return; // a broken message never stops the stream
      }
      if (typeof message?.name === "string") deliver(message.name, message.payload);
    };
    opened.onclose = (event) => {
      if (socket === opened) lost(event?.reason || null);
    };
    opened.onerror = () => {};
    if (opened.readyState === OPEN) onOpen();
  };

  attempt();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    socket?.close(1000, "bye");
    socket = null;
  };
}
