// One recording from start to text: the microphone feeds the piece cutter, the pieces go up while
// recording and the live text comes back; stopping drains the upload, finishes the recording on
// the core (or transcribes the whole clip when the recording is gone there) and answers the final
// text, or the problem to show.

import { PieceCutter, pcmBase64 } from "./audio";
import type { Capture, OpenCapture } from "./capture";
import { joinDictated } from "./joinText";
import { PauseTidy } from "./pauseTidy";
import { finishFallsBack, failureText, speechErrorOf } from "./speechError";
import { micProblem, problemText } from "./texts";
import { Upload, type PieceReply, type SpeechCall } from "./upload";
import type { NoticeWords } from "./dictation";

export interface FinalText {
  text: string;
  said: string | null;
}

export type Outcome = { ok: true; final: FinalText } | { ok: false; problem: NoticeWords };

function finalOf(answer: unknown): FinalText {
  const { text, said } = (answer ?? {}) as { text?: unknown; said?: unknown };
  return { text: typeof text === "string" ? text : "", said: typeof said === "string" && said.trim() ? said : null };
}

export class Recording {
  private capture: Capture | null = null;
  private readonly cutter: PieceCutter;
  private readonly upload: Upload;
  private readonly tidy: PauseTidy;
  private live: PieceReply | null = null;
  private recording = true;
  private abandoned = false;

  constructor(
    private readonly call: SpeechCall,
    /** The live text (tidied where the speaker paused) each time it changes. */
    private readonly onLive: (text: string) => void,
  ) {
    this.upload = new Upload(call, (reply) => this.heard(reply));
    this.cutter = new PieceCutter((piece) => this.upload.push(piece));
    this.tidy = new PauseTidy(call, () => this.recording, () => this.showLive());
  }

  /** Opens the microphone; the problem's words when it cannot be opened. */
  async listen(open: OpenCapture): Promise<NoticeWords | null> {
    try {
      this.capture = await open((samples) => this.cutter.push(samples));
      if (!this.recording) await this.capture.close();
      return null;
    } catch (error) {
      this.abandon();
      const problem = micProblem(error);
      return () => problemText(problem);
    }
  }

  /** Stops recording and answers the final text or the problem. */
  async stop(): Promise<Outcome> {
    this.recording = false;
    await this.capture?.close();
    this.cutter.flush();
    await this.upload.drain();
    this.tidy.abort(this.upload.id);
    const clip = this.cutter.clip();
    if (!clip.length) {
      this.upload.drop();
      return { ok: false, problem: () => problemText("nothingRecorded") };
    }
    let final: FinalText | null = null;
    try {
      if (this.upload.usable()) {
        try {
          final = finalOf(await this.call("speech.finish", { id: this.upload.id, tidy: true }));
        } catch (error) {
          if (!finishFallsBack(speechErrorOf(error))) throw error;
        }
      }
      final ??= finalOf(await this.call("speech.transcribe", { pcm: pcmBase64(clip), tidy: true }));
    } catch (error) {
      return { ok: false, problem: failureText(speechErrorOf(error)) };
    }
    if (!final.text.trim()) return { ok: false, problem: () => problemText("nothingHeard") };
    return { ok: true, final };
  }

  /** Leaves everything: the microphone, a running tidy and the recording on the core. */
  abandon(): void {
    this.recording = false;
    this.abandoned = true;
    void this.capture?.close();
    this.tidy.abort(this.upload.id);
    this.upload.drop();
  }

  private heard(reply: PieceReply): void {
    if (this.abandoned) return;
    this.live = reply;
    if (this.recording && this.upload.id !== null) this.tidy.consider(reply, this.upload.id);
    this.showLive();
  }

  private showLive(): void {
    const reply = this.live;
    if (!reply) return;
    const tidied = this.tidy.tidied;
    if (tidied && reply.text.startsWith(tidied.heard)) this.onLive(joinDictated(tidied.text, reply.text.slice(tidied.heard.length)));
    else this.onLive(reply.text);
  }
}
