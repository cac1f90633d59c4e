// Tidying while the speaker pauses: after a piece reply with 1.5 s of quiet, nothing still being
// written and settled text that was not tidied yet, the settled text is tidied; a tidy that went
// stale (talking resumed, or the settled text moved on) is given up. A result is kept only while
// still recording and only for the settled text it was asked for.

import type { PieceReply, SpeechCall } from "./upload";

export const PAUSE_SECONDS = 1.5;

export interface Tidied {
  heard: string;
  text: string;
}

interface Running {
  settled: string;
  aborted: boolean;
}

export class PauseTidy {
  tidied: Tidied | null = null;
  private running: Running | null = null;
  private lastAsked = "";

  constructor(
    private readonly call: SpeechCall,
    private readonly recording: () => boolean,
    private readonly onTidied: () => void,
  ) {}

  /** Called with each piece reply while recording, with the recording's id. */
  consider(reply: PieceReply, id: string): void {
    if (this.running) {
      if (reply.quiet < PAUSE_SECONDS || reply.settled !== this.running.settled) this.abort(id);
      return;
    }
    const writing = reply.parts.some((part) => part.state === "writing");
    if (reply.quiet < PAUSE_SECONDS || writing || !reply.settled.trim() || reply.settled === this.lastAsked) return;
    this.start(reply.settled, id);
  }

  /** Gives up the tidy in flight, if any. */
  abort(id: string | null): void {
    if (!this.running) return;
    this.running.aborted = true;
    this.running = null;
    if (id !== null) this.call("speech.tidyCancel", { id }).catch(() => undefined);
  }

  private start(settled: string, id: string): void {
    const running: Running = { settled, aborted: false };
    this.running = running;
    this.lastAsked = settled;
    this.call("speech.tidy", { id })
      .then((answer) => {
        const { heard, text } = (answer ?? {}) as { heard?: unknown; text?: unknown };
        if (running.aborted || !this.recording() || heard !== settled || typeof text !== "string") return;
        this.tidied = { heard, text };
        this.onTidied();
      })
      .catch(() => undefined)
      .finally(() => {
        if (this.running === running) this.running = null;
      });
  }
}
