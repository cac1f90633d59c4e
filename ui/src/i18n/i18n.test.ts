import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorText } from "./errorText";
import {
  countNoun,
  formatAgo,
  formatBytes,
  formatCompact,
  formatCount,
  formatDate,
  formatExpiry,
  formatLastSeen,
  formatMs,
  formatNumber,
  formatShortCount,
  formatTtl,
  formatTtlLong,
  isLocalHost,
  joinNames,
  rangeLabel,
} from "./format";
import { currentLanguage, localized, setLanguage, setLanguageChangeCallback, type Lang } from "./lang";

function inLang<T>(lang: Lang, run: () => T): T {
  setLanguage(lang);
  return run();
}

beforeEach(() => setLanguage("en"));

describe("localized", () => {
  it("chooses by language and fills placeholders", () => {
    expect(inLang("en", () => localized("{n} 分钟前", "{n} min ago", { n: 5 }))).toBe("5 min ago");
    expect(inLang("zh", () => localized("{n} 分钟前", "{n} min ago", { n: 5 }))).toBe("5 分钟前");
  });

  it("keeps placeholders without a value and blanks null ones", () => {
    expect(localized("", "{a} {b} {c_1}", { a: null, c_1: 0 })).toBe(" {b} 0");
  });
});

describe("language changes", () => {
  afterEach(() => setLanguageChangeCallback(null));
  it("tells the callback only when the language changes", () => {
    const told = vi.fn();
    setLanguageChangeCallback(told);
    setLanguage("en");
    setLanguage("zh");
    setLanguage("zh");
    expect(told.mock.calls).toEqual([["zh"]]);
    expect(currentLanguage()).toBe("zh");
  });
});

const en = (run: () => string) => inLang("en", run);
const zh = (run: () => string) => inLang("zh", run);

describe("number formats", () => {
  const cases: [string, () => string, string, string][] = [
    ["formatNumber 1234567.5", () => formatNumber(1234567.5), "1,234,567.5", "1,234,567.5"],
    ["formatNumber missing", () => formatNumber(null), "—", "—"],
    ["formatCount 1234.6", () => formatCount(1234.6), "1,235", "1,235"],
    ["formatCompact 999", () => formatCompact(999), "999", "999"],
    ["formatCompact 12345", () => formatCompact(12345), "12.3k", "1.2 万"],
    ["formatCompact 123456", () => formatCompact(123456), "123k", "12.3 万"],
    ["formatCompact 1234567", () => formatCompact(1234567), "1.2M", "123 万"],
    ["formatCompact 2000000000", () => formatCompact(2e9), "2B", "20 亿"],
    ["formatCompact 150000000", () => formatCompact(1.5e8), "150M", "1.5 亿"],
    ["formatShortCount 1000", () => formatShortCount(1000), "1.0k", "1.0k"],
    ["formatShortCount 999", () => formatShortCount(999), "999", "999"],
    ["formatShortCount 2500000", () => formatShortCount(2.5e6), "2.5M", "2.5M"],
  ];
  it.each(cases)("%s", (_name, run, english, chinese) => {
    expect(en(run)).toBe(english);
    expect(zh(run)).toBe(chinese);
  });
});

describe("sizes and durations", () => {
  const cases: [string, () => string, string, string][] = [
    ["bytes 1023", () => formatBytes(1023), "1023 B", "1023 B"],
    ["bytes 1536", () => formatBytes(1536), "1.5 KB", "1.5 KB"],
    ["bytes 20000", () => formatBytes(20000), "20 KB", "20 KB"],
    ["bytes 5 MiB", () => formatBytes(5 * 1048576), "5.0 MB", "5.0 MB"],
    ["bytes 3 GiB", () => formatBytes(3 * 1073741824), "3.0 GB", "3.0 GB"],
    ["ms 12.4", () => formatMs(12.4), "12 ms", "12 ms"],
    ["ms missing", () => formatMs(undefined), "", ""],
    ["ttl -1", () => formatTtl(-1), "—", "—"],
    ["ttl -2", () => formatTtl(-2), "Expired", "已过期"],
    ["ttl 45", () => formatTtl(45), "45s", "45s"],
    ["ttl 125", () => formatTtl(125), "2m 5s", "2m 5s"],
    ["ttl 7200", () => formatTtl(7200), "2h", "2h"],
    ["ttl 1d 1h 1s", () => formatTtl(90061), "1d 1h", "1d 1h"],
    ["ttl 3d 5s", () => formatTtl(3 * 86400 + 5), "3d", "3d"],
    ["ttl long none", () => formatTtlLong(-1), "No expiry", "永不过期"],
    ["ttl long 1d 2h 3m", () => formatTtlLong(86400 + 7200 + 180), "1 day 2 hr", "1 天 2 小时"],
    ["ttl long 2d", () => formatTtlLong(2 * 86400), "2 days", "2 天"],
    ["ttl long 1h 5m 7s", () => formatTtlLong(3907), "1 hr 5 min", "1 小时 5 分"],
    ["ttl long 65s", () => formatTtlLong(65), "1 min 5 sec", "1 分 5 秒"],
    ["ttl long 0", () => formatTtlLong(0), "0 sec", "0 秒"],
  ];
  it.each(cases)("%s", (_name, run, english, chinese) => {
    expect(en(run)).toBe(english);
    expect(zh(run)).toBe(chinese);
  });
});

describe("times", () => {
  const now = new Date(2025, 10, 20, 15, 0, 0).getTime();
  const ago = (ms: number) => now - ms;
  const H = 3_600_000;
  const cases: [string, () => string, string, string][] = [
    ["ago none", () => formatAgo(null, now), "", ""],
    ["ago 30 s", () => formatAgo(ago(30_000), now), "just now", "刚刚"],
    ["ago 5 min", () => formatAgo(ago(5 * 60_000), now), "5 min ago", "5 分钟前"],
    ["ago 3 h", () => formatAgo(ago(3 * H), now), "3 hr ago", "3 小时前"],
    ["ago 1 day", () => formatAgo(ago(25 * H), now), "1 day ago", "1 天前"],
    ["ago 4 days", () => formatAgo(ago(4 * 24 * H), now), "4 days ago", "4 天前"],
    ["seen never", () => formatLastSeen(undefined, now), "never", "从未"],
    ["seen 2 h", () => formatLastSeen(ago(2 * H), now), "2 hours ago", "2 小时前"],
    ["seen 1 h", () => formatLastSeen(ago(H + 60_000), now), "1 hour ago", "1 小时前"],
    ["seen this morning", () => formatLastSeen(ago(10 * H), now), "today", "今天"],
    ["seen yesterday", () => formatLastSeen(ago(20 * H), now), "yesterday", "昨天"],
    ["seen 3 days", () => formatLastSeen(ago(2 * 24 * H + 16 * H), now), "3 days ago", "3 天前"],
    ["seen long ago", () => formatLastSeen(new Date(2025, 0, 5).getTime(), now), "on Jan 5, 2025", "2025/1/5"],
    ["expiry none", () => formatExpiry(null, "expires", now), "never expires", "不过期"],
    ["expiry none left", () => formatExpiry(null, "left", now), "no end date", "不到期"],
    ["expiry past", () => formatExpiry(ago(1000), "expires", now), "expired", "已过期"],
    ["expiry past ends", () => formatExpiry(ago(1000), "ends", now), "ended", "已到期"],
    ["expiry 20 s", () => formatExpiry(now + 20_000, "expires", now), "expires in 1 minute", "1 分钟后过期"],
    ["expiry 5 h left", () => formatExpiry(now + 5 * H, "left", now), "5 hours left", "剩 5 小时"],
    ["expiry 3 days ends", () => formatExpiry(now + 72 * H, "ends", now), "ends in 3 days", "3 天后到期"],
    ["date", () => formatDate(new Date(2025, 2, 9).getTime()), "Mar 9, 2025", "2025 年 3 月 9 日"],
  ];
  it.each(cases)("%s", (_name, run, english, chinese) => {
    expect(en(run)).toBe(english);
    expect(zh(run)).toBe(chinese);
  });
});

describe("words and lists", () => {
  const cases: [string, () => string, string, string][] = [
    ["one noun", () => countNoun(1, "tab"), "1 tab", "1 tab"],
    ["plural noun", () => countNoun(1200, "tab"), "1,200 tabs", "1,200 tabs"],
    ["own plural", () => countNoun(2, "entry", "entries"), "2 entries", "2 entries"],
    ["zero takes the plural", () => countNoun(0, "row"), "0 rows", "0 rows"],
    ["one name", () => joinNames(["Ann"]), "Ann", "Ann"],
    ["two names", () => joinNames(["Ann", "Bo"]), "Ann and Bo", "Ann、Bo"],
    ["three names", () => joinNames(["Ann", "Bo", "Cy"]), "Ann, Bo and Cy", "Ann、Bo、Cy"],
    ["range", () => rangeLabel(100, 50, 1234), "101–150 / 1234", "101–150 / 1234"],
    ["empty range, unknown total", () => rangeLabel(0, 0, null), "0–0 / ?", "0–0 / ?"],
  ];
  it.each(cases)("%s", (_name, run, english, chinese) => {
    expect(en(run)).toBe(english);
    expect(zh(run)).toBe(chinese);
  });

  it.each([
    ["localhost", true],
    [" LocalHost ", true],
    ["::1", true],
    ["127.0.0.53", true],
    ["0.0.0.0", true],
    ["db.localhost", true],
    ["host.docker.internal", true],
    ["10.0.0.1", false],
    ["localhost.example.com", false],
  ])("isLocalHost(%s) is %s", (host, expected) => {
    expect(isLocalHost(host)).toBe(expected);
  });
});

describe("errorText", () => {
  const cases: [string, unknown, string, string][] = [
    ["nothing", null, "", ""],
    ["friendly for a bare code message", { code: "timeout", message: "timeout" }, "Timed out", "超时了"],
    ["own message wins", { code: "timeout", message: "statement took over 30 s" }, "statement took over 30 s", "statement took over 30 s"],
    ["mock message is replaced", { code: "not_found", message: "mock: x not implemented" }, "Not found. It may have been deleted", "找不到了，可能已被删除"],
    ["empty message", { code: "auth", message: "" }, "Wrong user name or password", "用户名或密码不对"],
    ["unknown code, bare message", { code: "weird", message: "weird_thing" }, "weird_thing", "weird_thing"],
    ["code only", { code: "weird" }, "weird", "weird"],
    ["text", "plain", "plain", "plain"],
  ];
  it.each(cases)("%s", (_name, error, english, chinese) => {
    expect(en(() => errorText(error))).toBe(english);
    expect(zh(() => errorText(error))).toBe(chinese);
  });
});
