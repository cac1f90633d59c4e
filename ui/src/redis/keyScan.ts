// The key browser's scan: SCAN batches of 200 gathered into pages, stoppable and continuable,
// with a generation number per tab so a stopped or replaced scan never writes its answers.

export const SCAN_COUNT = 200;
export const PAGE_SIZES = [50, 100, 500] as const;
export const DEFAULT_PAGE_SIZE = 100;

export interface KeyEntry {
  key: string;
  type: string;
  ttl: number;
  size: number | null;
  /** When the entry was read (ms), the start of its TTL countdown. */
  at: number;
}

export interface ScanQuery {
  connId: string;
  db: string;
  pattern: string;
  type: string | null;
  pageSize: number;
}

export interface ScanState {
  q: ScanQuery | null;
  pages: KeyEntry[][];
  idx: number;
  buffer: KeyEntry[];
  cursor: string;
  done: boolean;
  scanning: boolean;
  stopped: boolean;
  scanned: number;
  total: number | null;
  elapsed: number;
  error: string | null;
}

export const INITIAL_SCAN: ScanState = { q: null, pages: [], idx: 0, buffer: [], cursor: "0", done: false, scanning: false, stopped: false, scanned: 0, total: null, elapsed: 0, error: null };

export interface ScanReply {
  keys: { key: string; type: string; ttl: number; size: number | null }[];
  cursor: string;
  scanned: number;
  total: number | null;
  elapsedMs: number;
}

export type ScanCall = (params: { connId: string; db: string; cursor: string; pattern: string; type: string | null; count: number }) => Promise<ScanReply>;

export interface ScanHost {
  get: () => ScanState;
  set: (state: ScanState) => void;
  call: ScanCall;
  now?: () => number;
}

/** The generation counter of one tab's scans. */
export interface ScanGeneration {
  n: number;
}

/**
 * Keys walked so far after one more SCAN answer. An answer counts only the keys that matched the
 * pattern, so a search would read "scanned 1 / 39" after walking all 39: a scan back at cursor
 * "0" has walked the whole keyspace, whatever matched.
 */
export function scannedAfter(scanned: number, reply: Pick<ScanReply, "cursor" | "scanned">, total: number | null): number {
  const sum = scanned + (reply.scanned ?? 0);
  return String(reply.cursor ?? "0") === "0" && total !== null ? Math.max(sum, total) : sum;
}

export function sameQuery(a: ScanQuery | null, b: ScanQuery): boolean {
  return Boolean(a && a.connId === b.connId && a.db === b.db && a.pattern === b.pattern && a.type === b.type && a.pageSize === b.pageSize);
}

/** Fills page `page` (fresh: from a new scan of `query`) until it is full or the scan is done. */
export async function scanInto(host: ScanHost, gen: ScanGeneration, query: ScanQuery, page: number, fresh: boolean): Promise<void> {
  const mine = ++gen.n;
  const now = host.now ?? Date.now;
  let state: ScanState = fresh ? { ...INITIAL_SCAN, q: query } : host.get();
  const size = query.pageSize;
  const collected = [...(state.pages[page] ?? []), ...state.buffer];
  const before = state.pages.slice(0, page);
  const lay = (patch: Partial<ScanState>): ScanState => ({ ...state, ...patch, pages: [...before, collected.slice(0, size)], idx: page, buffer: collected.slice(size) });
  state = lay({ scanning: true, stopped: false, error: null });
  host.set(state);
  try {
    // Done only once a batch brought the cursor back to "0": a scan stopped before its first
    // answer starts again from the beginning.
    while (collected.length < size && !state.done) {
      const reply = await host.call({ connId: query.connId, db: query.db, cursor: state.cursor, pattern: query.pattern, type: query.type, count: SCAN_COUNT });
      if (gen.n !== mine) return;
      const at = now();
      for (const k of reply.keys ?? []) collected.push({ key: k.key, type: k.type, ttl: k.ttl, size: k.size ?? null, at });
      const cursor = String(reply.cursor ?? "0");
      const total = reply.total ?? state.total;
      state = lay({
        cursor,
        done: cursor === "0",
        scanned: scannedAfter(state.scanned, reply, total),
        elapsed: state.elapsed + (reply.elapsedMs ?? 0),
        total,
      });
      host.set(state);
    }
    host.set(lay({ scanning: false }));
  } catch (error) {
    if (gen.n !== mine) return;
    host.set(lay({ scanning: false, error: error instanceof Error ? error.message : String(error) }));
  }
}

/** Stop: the running scan's answers are dropped from now on. */
export function stopScan(host: Pick<ScanHost, "get" | "set">, gen: ScanGeneration): void {
  gen.n++;
  host.set({ ...host.get(), scanning: false, stopped: true });
}

export function fetchedCount(state: ScanState): number {
  return state.pages.reduce((n, p) => n + p.length, 0) + state.buffer.length;
}

export function hasNextPage(state: ScanState): boolean {
  if (state.scanning) return false;
  return Boolean(state.pages[state.idx + 1] || state.buffer.length || !state.done);
}

/** Next: fill the current page when it is short, else show or scan into the next one. */
export function nextPage(host: ScanHost, gen: ScanGeneration): Promise<void> | void {
  const state = host.get();
  if (!state.q || !hasNextPage(state)) return;
  const current = state.pages[state.idx] ?? [];
  if (current.length < state.q.pageSize && !state.done) return scanInto(host, gen, state.q, state.idx, false);
  if (state.pages[state.idx + 1]) return host.set({ ...state, idx: state.idx + 1 });
  return scanInto(host, gen, state.q, state.idx + 1, false);
}

export function previousPage(host: Pick<ScanHost, "get" | "set">): void {
  const state = host.get();
  if (state.scanning || state.idx === 0) return;
  host.set({ ...state, idx: state.idx - 1 });
}

/** The entry's TTL now: counting down from its read time, never below 0. */
export function remainingTtl(ttl: number, at: number, now: number): number {
  if (ttl <= 0) return ttl;
  return Math.max(0, ttl - Math.floor((now - at) / 1000));
}

/** Removes one key from every page and the buffer; the total goes down by one. */
export function withoutKey(state: ScanState, key: string): ScanState {
  return {
    ...state,
    pages: state.pages.map((p) => p.filter((e) => e.key !== key)),
    buffer: state.buffer.filter((e) => e.key !== key),
    total: state.total === null ? null : Math.max(0, state.total - 1),
  };
}

export function withEntry(state: ScanState, entry: KeyEntry): ScanState {
  const swap = (list: KeyEntry[]) => list.map((e) => (e.key === entry.key ? entry : e));
  return { ...state, pages: state.pages.map(swap), buffer: swap(state.buffer) };
}
