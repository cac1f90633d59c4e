// The live text shown at a reading pace rather than in jumps: what changed inside the part already
// shown appears at once, new text beyond it is revealed at 8 to 90 characters a second so that it
// catches up in about 300 ms, and never more than 40 characters wait. Characters are code points.

const CATCH_UP_SECONDS = 0.3;
const SLOWEST = 8;
const FASTEST = 90;
const MOST_HIDDEN = 40;
const EASE_SECONDS = 0.15;
const LONGEST_FRAME_MS = 100;

export interface Frames {
  request(run: (now: number) => void): void;
  now(): number;
  reducedMotion(): boolean;
}

export const pageFrames: Frames = {
  request: (run) => requestAnimationFrame(run),
  now: () => performance.now(),
  reducedMotion: () => typeof matchMedia !== "undefined" && matchMedia("(prefers-reduced-motion: reduce)").matches,
};

const points = (text: string) => [...text];

function commonPrefix(a: string[], b: string[]): number {
  let n = 0;
  while (n < a.length && n < b.length && a[n] === b[n]) n++;
  return n;
}

function commonSuffix(a: string[], b: string[], prefix: number): number {
  let n = 0;
  while (n < a.length - prefix && n < b.length - prefix && a[a.length - 1 - n] === b[b.length - 1 - n]) n++;
  return n;
}

export class LiveReveal {
  private target: string[] = [];
  private shownCount = 0;
  private rate = 0;
  private owed = 0;
  private last = 0;
  private scheduled = false;
  private frozen = false;

  constructor(
    private readonly show: (text: string) => void,
    private readonly frames: Frames = pageFrames,
  ) {}

  shown(): string {
    return this.target.slice(0, this.shownCount).join("");
  }

  set(text: string): void {
    if (this.frozen) return;
    const next = points(text);
    const old = this.target;
    const before = this.shown();
    const hiddenBefore = old.length - this.shownCount;
    if (this.frames.reducedMotion()) {
      this.target = next;
      this.shownCount = next.length;
    } else {
      const p = commonPrefix(old, next);
      const q = commonSuffix(old, next, p);
      const oldEnd = old.length - q;
      const newEnd = next.length - q;
      const u = this.shownCount;
      let count: number;
      if (p >= u) count = u;
      else if (oldEnd <= u) count = u + (newEnd - oldEnd);
      else count = Math.min(Math.max(u, p), next.length);
      count = Math.min(Math.max(count, 0), next.length);
      this.target = next;
      this.shownCount = Math.max(count, next.length - MOST_HIDDEN);
      if (hiddenBefore === 0 && this.hidden() > 0) this.owed = Math.max(this.owed, 1);
    }
    if (this.shown() !== before) this.show(this.shown());
    this.schedule();
  }

  /** Shows the whole target at once. */
  finish(): void {
    this.shownCount = this.target.length;
    this.show(this.shown());
  }

  /** Keeps what is shown; later targets are ignored until a reset. */
  freeze(): void {
    this.frozen = true;
  }

  reset(): void {
    this.target = [];
    this.shownCount = 0;
    this.rate = 0;
    this.owed = 0;
    this.frozen = false;
  }

  private hidden(): number {
    return this.target.length - this.shownCount;
  }

  private schedule(): void {
    if (this.scheduled || this.hidden() === 0 || this.frozen) return;
    this.scheduled = true;
    this.last = this.frames.now();
    this.frames.request((now) => this.frame(now));
  }

  private frame(now: number): void {
    this.scheduled = false;
    if (this.frozen) return;
    const dt = Math.min(Math.max(now - this.last, 0), LONGEST_FRAME_MS) / 1000;
    this.last = now;
    const hidden = this.hidden();
    if (hidden === 0) {
      this.rate = 0;
      this.owed = 0;
      return;
    }
    const wanted = Math.min(Math.max(hidden / CATCH_UP_SECONDS, SLOWEST), FASTEST);
    this.rate = this.rate === 0 ? wanted : this.rate + (wanted - this.rate) * Math.min(1, dt / EASE_SECONDS);
    this.owed += this.rate * dt;
    const reveal = Math.min(Math.floor(this.owed), hidden);
    if (reveal > 0) {
      this.owed -= reveal;
      this.shownCount += reveal;
      this.show(this.shown());
    }
    if (this.hidden() > 0) {
      this.scheduled = true;
      this.frames.request((t) => this.frame(t));
    }
  }
}
