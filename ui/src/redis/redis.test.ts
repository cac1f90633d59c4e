import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import { hasNextPage, INITIAL_SCAN, nextPage, previousPage, remainingTtl, scanInto, stopScan, withoutKey, type ScanCall, type ScanState } from "./keyScan";
import { bulkCommands, editableText, editValueCommands, majorVersion, newKeyCommands, parseDuration, patternPrefix, previewCommands, quoteRedisArg } from "./redisCommands";
import { collectKeys } from "./KeyDialogs";

setLanguage("en");

describe("Redis arguments and durations", () => {
  it.each([
    ["user:1", "user:1"],
    ["a.b-c/d@e*f?g[h]{i}+j=k,l|m_n", "a.b-c/d@e*f?g[h]{i}+j=k,l|m_n"],
    ["", '""'],
    ["hello world", '"hello world"'],
    ['say "hi"', '"say \\"hi\\""'],
    ["a\\b", '"a\\\\b"'],
    ["l1\nl2\r\tx", '"l1\\nl2\\r\\tx"'],
    ["键", '"键"'],
    ["it's", '"it\'s"'],
  ])("quotes %j as %s", (text, quoted) => {
    expect(quoteRedisArg(text)).toBe(quoted);
  });

  it.each([
    ["90", 90],
    ["1h 30m", 5400],
    ["1d 2h", 93600],
    ["7d", 604800],
    ["  24H ", 86400],
    ["2 小时 30 分钟", 9000],
    ["1天", 86400],
    ["10s", 10],
    ["0", null],
    ["0m", null],
    ["1h foo", null],
    ["1d x", null],
    ["", null],
    ["1.5h", null],
    ["-5", null],
    ["h", null],
  ])("parses %j to %s", (text, seconds) => {
    expect(parseDuration(text)).toBe(seconds);
  });

  it("reads the major version from either form and the new-key start from the pattern", () => {
    expect(majorVersion({ major: 5, minor: 0 })).toBe(5);
    expect(majorVersion("7.2.4")).toBe(7);
    expect(majorVersion(null)).toBeNull();
    expect(patternPrefix("session:*")).toBe("session:");
    expect(patternPrefix("user:[ab]*")).toBe("user:");
    expect(patternPrefix("*")).toBe("");
    expect(patternPrefix("x".repeat(50))).toHaveLength(40);
  });
});

describe("new key commands", () => {
  const draft = (patch: object) => ({ type: "string" as const, key: "k", value: "", ttl: "", ...patch });
  it.each([
    [{ value: "hello world", ttl: "1h" }, ['SET k "hello world" EX 3600']],
    [{ type: "hash", value: '{"a": 1, "b c": null, "o": {"x": 1}}' }, ['HSET k a 1 "b c" "" o "{\\"x\\":1}"']],
    [{ type: "list", value: '["a", "b"]', ttl: "60" }, ["RPUSH k a b", "EXPIRE k 60"]],
    [{ type: "set", value: '["m"]' }, ["SADD k m"]],
    [{ type: "zset", value: '{"alice": 1.5, "bob": 2}' }, ["ZADD k 1.5 alice 2 bob"]],
    [{ type: "zset", value: '[["alice", 3]]' }, ["ZADD k 3 alice"]],
    [{ type: "stream", value: '{"event": "login"}' }, ["XADD k * event login"]],
  ])("%j gives %j", (patch, lines) => {
    expect(newKeyCommands(draft(patch))).toEqual({ lines });
  });

  it.each([
    [{ key: "  " }, "Enter a key"],
    [{ ttl: "soon" }, "TTL must be a whole number of seconds, or 7d / 24h / 30m"],
    [{ type: "hash", value: "{" }, "The value must be valid JSON"],
    [{ type: "hash", value: "{}" }, 'A hash needs a non-empty JSON object: { "field": "value" }'],
    [{ type: "stream", value: "[1]" }, 'A stream entry needs a non-empty JSON object: { "field": "value" }'],
    [{ type: "list", value: "[]" }, 'Needs a non-empty JSON array: [ "a", "b" ]'],
    [{ type: "zset", value: '{"alice": "high"}' }, 'A zset needs { "member": score } or [["member", score]], with numeric scores'],
    [{ type: "zset", value: '[["", 1]]' }, 'A zset needs { "member": score } or [["member", score]], with numeric scores'],
  ])("refuses %j", (patch, error) => {
    expect(newKeyCommands(draft(patch)).error).toBe(error);
  });
});

describe("edit value commands", () => {
  it("sends one HSET for new and changed fields and one HDEL for removed ones", () => {
    const old = [["a", "1"], ["b", "2"], ["c", "3"]];
    expect(editValueCommands("hash", "h", old, '{"a": "1", "b": "20", "d": 4}', 7, -1)).toEqual({ lines: ["HSET h b 20 d 4", "HDEL h c"] });
    expect(editValueCommands("hash", "h", old, '{"a": "1", "b": "2", "c": "3"}', 7, -1)).toEqual({ lines: [] });
    expect(editValueCommands("hash", "h", old, "{}", 7, -1)).toEqual({ lines: ["DEL h"] });
  });

  it("shortens a list with LTRIM after the LSET lines, and lengthens it with one RPUSH", () => {
    const old = ["a", "b", "c", "d", "e"];
    expect(editValueCommands("list", "l", old, '["a", "B", "c"]', 7, -1)).toEqual({ lines: ["LSET l 1 B", "LTRIM l 0 2"] });
    expect(editValueCommands("list", "l", old, '["a", "b", "c", "d", "e", "f g", 7]', 7, -1)).toEqual({ lines: ['RPUSH l "f g" 7'] });
    expect(editValueCommands("list", "l", old, "[]", 7, -1)).toEqual({ lines: ["DEL l"] });
  });

  it("keeps a string's TTL per server major version", () => {
    expect(editValueCommands("string", "s", "old", "new", 7, 100)).toEqual({ lines: ["SET s new KEEPTTL"] });
    expect(editValueCommands("string", "s", "old", "new", 6, 100)).toEqual({ lines: ["SET s new KEEPTTL"] });
    expect(editValueCommands("string", "s", "old", "new", 5, 100)).toEqual({ lines: ["SET s new", "EXPIRE s 100"] });
    expect(editValueCommands("string", "s", "old", "new", 5, -1)).toEqual({ lines: ["SET s new"] });
    expect(editValueCommands("string", "s", "same", "same", 5, 100)).toEqual({ lines: [] });
  });

  it("diffs sets and zsets by member, appends stream entries", () => {
    expect(editValueCommands("set", "s", ["a", "b"], '["b", "c", "c"]', 7, -1)).toEqual({ lines: ["SADD s c", "SREM s a"] });
    expect(editValueCommands("zset", "z", [["a", 1], ["b", "2"]], '{"a": 1, "b": 3, "c": 0}', 7, -1)).toEqual({ lines: ["ZADD z 3 b 0 c"] });
    expect(editValueCommands("zset", "z", [["a", 1], ["b", 2]], '{"a": 1}', 7, -1)).toEqual({ lines: ["ZREM z b"] });
    expect(editValueCommands("stream", "x", [], '{"a": "1", "b": ""}', 7, -1)).toEqual({ lines: ["XADD x * a 1"] });
  });

  it.each([
    ["hash", "nope", "Not valid JSON"],
    ["hash", "[1]", 'Needs a JSON object: { "field": "value" }'],
    ["set", "{}", "Needs a JSON array"],
    ["zset", '{"a": "x"}', 'Scores must be numbers: { "member": 1 }'],
    ["stream", '{"a": ""}', "Fill in at least one field value"],
    ["ReJSON-RL", "{}", "Editing ReJSON-RL isn't supported"],
  ])("refuses a %s edit of %j", (type, text, error) => {
    expect(editValueCommands(type, "k", [], text, 7, -1).error).toBe(error);
  });

  it("starts the editor from the loaded value", () => {
    expect(editableText("hash", [["a", "1"]])).toBe('{\n  "a": "1"\n}');
    expect(editableText("zset", [["a", "1.5"]])).toBe('{\n  "a": 1.5\n}');
    expect(editableText("stream", [{ id: "1-0", fields: { x: "1", y: "2" } }])).toBe('{\n  "x": "",\n  "y": ""\n}');
    expect(editableText("stream", [])).toBe('{\n  "field": ""\n}');
  });
});

describe("bulk commands and the preview", () => {
  it("builds one command per key", () => {
    expect(bulkCommands("del", ["a", "b c"], "")).toEqual({ lines: ["DEL a", 'DEL "b c"'] });
    expect(bulkCommands("ttl", ["a"], "1d")).toEqual({ lines: ["EXPIRE a 86400"] });
    expect(bulkCommands("ttl", ["a"], " ")).toEqual({ lines: ["PERSIST a"] });
    expect(bulkCommands("ttl", ["a"], "later").error).toBe("TTL must be a whole number of seconds, or 7d / 24h / 30m");
  });

  it("shows six lines cut to 220 characters, then the total", () => {
    const lines = Array.from({ length: 8 }, (_, i) => `DEL k${i}`);
    lines[0] = "SET k " + "v".repeat(300);
    const text = previewCommands(lines).split("\n");
    expect(text).toHaveLength(7);
    expect(text[0]).toBe(lines[0]!.slice(0, 220) + " …");
    expect(text[6]).toBe("… 8 commands in total");
    expect(previewCommands(["DEL a"])).toBe("DEL a");
  });
});

describe("key scan", () => {
  // A keyspace of n keys scanned in order; the cursor is the next offset.
  function fakeServer(n: number, match: (key: string) => boolean) {
    const calls: { cursor: string; count: number }[] = [];
    const call: ScanCall = async ({ cursor, count }) => {
      calls.push({ cursor, count });
      const from = Number(cursor);
      const to = Math.min(n, from + count);
      const keys = [];
      for (let i = from; i < to; i++) if (match(`k${i}`)) keys.push({ key: `k${i}`, type: "string", ttl: -1, size: 50 });
      return { keys, cursor: to >= n ? "0" : String(to), scanned: to - from, total: n, elapsedMs: 1 };
    };
    let state = INITIAL_SCAN;
    const host = { get: () => state, set: (s: ScanState) => (state = s), call, now: () => 1000 };
    return { host, calls, state: () => state };
  }
  const query = (pageSize = 100) => ({ connId: "c", db: "0", pattern: "*", type: null, pageSize });

  it("fills a page from batches of 200 and keeps the rest in the buffer", async () => {
    const s = fakeServer(1000, () => true);
    await scanInto(s.host, { n: 0 }, query(50), 0, true);
    expect(s.calls).toEqual([{ cursor: "0", count: 200 }]);
    expect(s.state().pages[0]).toHaveLength(50);
    expect(s.state().buffer).toHaveLength(150);
    expect(s.state()).toMatchObject({ scanned: 200, total: 1000, done: false, scanning: false, cursor: "200" });
  });

  it("walks batch after batch when nothing matches, and ends done with an empty page", async () => {
    const s = fakeServer(50_000, () => false);
    await scanInto(s.host, { n: 0 }, query(), 0, true);
    expect(s.calls).toHaveLength(250);
    expect(s.state()).toMatchObject({ done: true, scanned: 50_000, pages: [[]] });
    expect(hasNextPage(s.state())).toBe(false);
  });

  it("Next fills a short page before moving on, then serves the buffer", async () => {
    const s = fakeServer(1000, (k) => Number(k.slice(1)) % 4 === 0);
    const gen = { n: 0 };
    await scanInto(s.host, gen, query(100), 0, true);
    expect(s.state().pages[0]).toHaveLength(100);
    expect(s.calls).toHaveLength(2);
    await nextPage(s.host, gen);
    expect(s.state().idx).toBe(1);
    expect(s.state().pages[1]).toHaveLength(100);
    previousPage(s.host);
    expect(s.state().idx).toBe(0);
    await nextPage(s.host, gen);
    expect(s.state().idx).toBe(1);
    expect(s.calls).toHaveLength(4);
  });

  it("drops the answers of a stopped scan and continues from its cursor", async () => {
    const s = fakeServer(1000, () => false);
    const gen = { n: 0 };
    const running = scanInto(s.host, gen, query(), 0, true);
    stopScan(s.host, gen);
    await running;
    expect(s.state()).toMatchObject({ stopped: true, scanning: false, scanned: 0 });
    const go = scanInto(s.host, gen, query(), 0, false);
    expect(s.state()).toMatchObject({ stopped: false, scanning: true });
    await go;
    expect(s.state()).toMatchObject({ done: true, scanned: 1000 });
  });

  it("a search that walked the whole keyspace says so, though SCAN counted only its matches", async () => {
    // With MATCH the server's answer holds only the matching keys, and so does the core's count.
    const matchOnly: (n: number, hit: string) => ScanCall = (n, hit) => async ({ cursor, count }) => {
      const to = Math.min(n, Number(cursor) + count);
      const keys = Number(cursor) <= Number(hit.slice(1)) && Number(hit.slice(1)) < to ? [{ key: hit, type: "string", ttl: -1, size: 50 }] : [];
      return { keys, cursor: to >= n ? "0" : String(to), scanned: keys.length, total: n, elapsedMs: 1 };
    };
    for (const [n, hit] of [[39, "k7"], [450, "k300"]] as const) {
      let state = INITIAL_SCAN;
      await scanInto({ get: () => state, set: (s) => (state = s), call: matchOnly(n, hit) }, { n: 0 }, query(), 0, true);
      expect(state).toMatchObject({ done: true, scanned: n, total: n });
      const progress: { scanned: number; done: boolean }[] = [];
      await collectKeys((cursor) => matchOnly(n, hit)({ connId: "c", db: "0", cursor, pattern: "k*", type: null, count: 200 }), (p) => progress.push(p), () => true);
      expect(progress.at(-1)).toMatchObject({ scanned: n, done: true });
    }
  });

  it("keeps the fetched keys and shows the message when a batch fails", async () => {
    let n = 0;
    let state = INITIAL_SCAN;
    const call: ScanCall = async () => {
      if (n++) throw new Error("LOADING Redis is loading the dataset in memory");
      return { keys: [{ key: "a", type: "hash", ttl: 5, size: null }], cursor: "9", scanned: 200, total: null, elapsedMs: 2 };
    };
    await scanInto({ get: () => state, set: (s) => (state = s), call }, { n: 0 }, query(), 0, true);
    expect(state).toMatchObject({ error: "LOADING Redis is loading the dataset in memory", scanning: false, total: null });
    expect(state.pages[0]!.map((e) => e.key)).toEqual(["a"]);
  });

  it("counts TTLs down from the read time and removes keys", () => {
    expect(remainingTtl(10, 0, 3500)).toBe(7);
    expect(remainingTtl(10, 0, 60_000)).toBe(0);
    expect(remainingTtl(-1, 0, 60_000)).toBe(-1);
    const state = { ...INITIAL_SCAN, pages: [[{ key: "a", type: "string", ttl: -1, size: 1, at: 0 }]], total: 0 };
    expect(withoutKey(state, "a")).toMatchObject({ pages: [[]], total: 0 });
  });
});
