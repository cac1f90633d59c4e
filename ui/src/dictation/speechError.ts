// Speech errors: the status a failed speech request carries (an HTTP-like number, 0 for no link),
// its code and message, and the text a failed dictation shows.

import type { NoticeWords } from "./dictation";
import { problemText } from "./texts";

export interface SpeechError {
  status: number;
  code: string;
  message: string;
}

/** The speech error of whatever a request rejected with. */
export function speechErrorOf(error: unknown): SpeechError {
  if (typeof error !== "object" || error === null || typeof (error as { code?: unknown }).code !== "string") {
    return { status: 0, code: "offline", message: "" };
  }
  const { code, message, data } = error as { code: string; message?: unknown; data?: unknown };
  const given = typeof data === "object" && data !== null ? (data as { status?: unknown }).status : undefined;
  let status: number;
  if (typeof given === "number" && Number.isFinite(given)) status = given;
  else if (code === "remote_offline") status = 0;
  else if (code === "not_found") status = 404;
  else status = 500;
  return { status, code, message: typeof message === "string" ? message : "" };
}

/** A failure's own message when the core gave one with a status, else the plain "not available". */
export function failureText(error: SpeechError): NoticeWords {
  return error.status !== 0 && error.message !== "" ? error.message : () => problemText("unavailable");
}

/** A finish refused for these reasons still has the whole clip to fall back on. */
export const finishFallsBack = (error: SpeechError) => error.status === 404 || error.status === 410 || error.status === 503;
