// The upload of one recording while it is being made: the recording is opened at the start, pieces
// wait until its id is known, and one piece request at a time carries every piece that queued up.
// A failed request breaks the upload for good (the recording is cancelled and the whole clip is
// transcribed at the end instead).

import { joinSamples, pcmBase64 } from "./audio";

export type SpeechCall = (method: string, params: Record<string, unknown>) => Promise<unknown>;

export interface PieceReply {
  text: string;
  settled: string;
  quiet: number;
  parts: { state?: string }[];
}

export function pieceReplyOf(value: unknown): PieceReply {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  return {
    text: typeof v.text === "string" ? v.text : "",
    settled: typeof v.settled === "string" ? v.settled : "",
    quiet: typeof v.quiet === "number" ? v.quiet : 0,
    parts: Array.isArray(v.parts) ? (v.parts as { state?: string }[]) : [],
  };
}

export class Upload {
  id: string | null = null;
  broken = false;
  private dropped = false;
  private cancelled = false;
  private queue: Int16Array[] = [];
  private sending: Promise<void> | null = null;
  private readonly opened: Promise<void>;

  constructor(
    private readonly call: SpeechCall,
    private readonly onReply: (reply: PieceReply) => void,
  ) {
    this.opened = call("speech.open", {})
      .then((answer) => {
        const id = (answer as { id?: unknown } | null)?.id;
        if (typeof id !== "string") throw new Error("no recording id");
        this.id = id;
        // An id that arrives after the upload was left is given back at once.
        if (this.dropped) this.cancelRecording();
        else this.pump();
      })
      .catch(() => this.breakUp());
  }

  push(piece: Int16Array): void {
    if (this.broken || this.dropped) return;
    this.queue.push(piece);
    this.pump();
  }

  /** Resolves once the recording is open and every queued piece went out (or the upload broke). */
  async drain(): Promise<void> {
    await this.opened;
    while (this.sending) await this.sending;
  }

  /** Leaves the recording: nothing more is sent and the core forgets it. */
  drop(): void {
    if (this.dropped) return;
    this.dropped = true;
    this.queue = [];
    this.cancelRecording();
  }

  /** Whether the recording can still be finished on the core. */
  usable(): boolean {
    return this.id !== null && !this.broken && !this.dropped;
  }

  private pump(): void {
    if (this.id === null || this.sending || !this.queue.length || this.broken || this.dropped) return;
    const pcm = pcmBase64(joinSamples(this.queue));
    this.queue = [];
    this.sending = this.call("speech.piece", { id: this.id, pcm }).then(
      (answer) => {
        if (!this.broken && !this.dropped) this.onReply(pieceReplyOf(answer));
      },
      () => this.breakUp(),
    ).finally(() => {
      this.sending = null;
      this.pump();
    });
  }

  private breakUp(): void {
    if (this.broken) return;
    this.broken = true;
    this.queue = [];
    this.cancelRecording();
  }

  private cancelRecording(): void {
    if (this.id === null || this.cancelled) return;
    this.cancelled = true;
    this.call("speech.cancel", { id: this.id }).catch(() => undefined);
  }
}
