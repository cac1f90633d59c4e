// The desktop shell's page-side command interface. The shell registers a script-message handler
// "lanternix" that answers {cmd, args} with the JSON text of the result, or fails with the JSON
// text of the error record; this module turns that into a promise of the parsed result.

import { DESKTOP_HANDLER } from "../mode";

interface ReplyingHandler {
  postMessage(message: unknown): Promise<unknown>;
}

function handler(): ReplyingHandler {
  const handlers = (globalThis as { webkit?: { messageHandlers?: Record<string, ReplyingHandler> } }).webkit
    ?.messageHandlers;
  const found = handlers?.[DESKTOP_HANDLER];
  if (!found) throw new Error("the desktop shell is not present");
  return found;
}

export async function invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  let reply: unknown;
  try {
    reply = await handler().postMessage({ cmd, args });
  } catch (error) {
    // The shell rejects with its error record as text; hand the text on for decoding.
    throw error instanceof Error ? error.message : error;
  }
  return typeof reply === "string" ? JSON.parse(reply) : reply;
}
