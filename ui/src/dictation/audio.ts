// The audio the core's recogniser takes: 16 kHz signed 16-bit mono, cut into 200 ms pieces and
// sent as Base64 of the little-endian bytes.

export const SPEECH_RATE = 16000;
/** 200 ms of audio. */
export const PIECE_SAMPLES = 3200;
/** A recording stops by itself after three minutes. */
export const LONGEST_SECONDS = 180;

/**
 * Brings a device's float blocks down to 16 kHz by averaging: each output sample is the mean of
 * the input in the interval (position − step, position], each input sample weighted by how much
 * of it lies inside, and the input left over at the end of a block carries into the next one.
 */
export class Resampler {
  // Lengths are counted in units of 1 / (16000 × device rate) s, so an input sample is 16000
  // units long and an output interval `deviceRate` units: the arithmetic stays exact.
  private readonly step: number;
  private sum = 0;
  private weight = 0;
  /** Where the current output interval ends, counted from the start of the next input sample. */
  private edge: number;

  constructor(deviceRate: number) {
    this.step = Math.round(deviceRate);
    this.edge = this.step;
  }

  push(block: Float32Array): Int16Array {
    const out: number[] = [];
    for (const value of block) {
      let start = 0;
      while (this.edge <= SPEECH_RATE) {
        const part = this.edge - start;
        this.sum += value * part;
        this.weight += part;
        out.push(toSample(this.weight > 0 ? this.sum / this.weight : 0));
        this.sum = 0;
        this.weight = 0;
        start = this.edge;
        this.edge += this.step;
      }
      const rest = SPEECH_RATE - start;
      this.sum += value * rest;
      this.weight += rest;
      this.edge -= SPEECH_RATE;
    }
    return Int16Array.from(out);
  }
}

function toSample(mean: number): number {
  return Math.min(32767, Math.max(-32768, Math.round(mean * 32767)));
}

/** Cuts a stream of samples into whole pieces and keeps every sample for the whole clip. */
export class PieceCutter {
  private pending: number[] = [];
  private readonly kept: Int16Array[] = [];

  constructor(private readonly onPiece: (piece: Int16Array) => void) {}

  push(samples: Int16Array): void {
    if (!samples.length) return;
    this.kept.push(samples);
    for (const sample of samples) {
      this.pending.push(sample);
      if (this.pending.length === PIECE_SAMPLES) this.emit();
    }
  }

  /** Sends the last partial piece, when there is one. */
  flush(): void {
    if (this.pending.length) this.emit();
  }

  /** Every sample heard so far, in order. */
  clip(): Int16Array {
    return joinSamples(this.kept);
  }

  private emit(): void {
    const piece = Int16Array.from(this.pending);
    this.pending = [];
    this.onPiece(piece);
  }
}

export function joinSamples(parts: Int16Array[]): Int16Array {
  const all = new Int16Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    all.set(part, at);
    at += part.length;
  }
  return all;
}

/** Base64 of the samples as little-endian 16-bit bytes, whatever the machine's byte order. */
export function pcmBase64(samples: Int16Array): string {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  samples.forEach((sample, i) => view.setInt16(i * 2, sample, true));
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
