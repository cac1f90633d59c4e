// A toast whose words the page chooses by language must be given as a function, so that it says
// them again after a switch of language; words fixed when the toast is made stay in the language
// it was made in. This reads every page module for toasts given the page's words directly.
import { describe, expect, it } from "vitest";
import { pageSources } from "../testing/pageSources";

/** The calls that take a toast's words, and which of their arguments holds them. */
const TOAST_CALLS = /\b(toast|copyWithToast)\(/g;
const WORDS_ARGUMENT = { toast: 1, copyWithToast: 1 } as const;
/** How the page picks words by language. */
const PAGE_WORDS = /\b(localized|isEnglish|pickLang)\(/;

/** The top-level arguments of the call whose "(" is at `open`, as texts. */
export function callArguments(text: string, open: number): string[] {
  const args: string[] = [];
  const closers: string[] = [];
  let start = open + 1;
  for (let i = open + 1; i < text.length; i++) {
    const c = text[i]!;
    if (c === '"' || c === "'" || c === "`") {
      // Skips the literal; a template's ${…} parts are skipped with it, braces balanced.
      for (i++; i < text.length && text[i] !== c; i++) {
        if (text[i] === "\\") i++;
        else if (c === "`" && text[i] === "$" && text[i + 1] === "{") {
          let depth = 0;
          for (i++; i < text.length; i++) {
            if (text[i] === "{") depth++;
            else if (text[i] === "}" && --depth === 0) break;
          }
        }
      }
    } else if (c === "/" && text[i + 1] === "/") i = text.indexOf("\n", i);
    else if (c === "/" && text[i + 1] === "*") i = text.indexOf("*/", i) + 1;
    else if (c === "(" || c === "[" || c === "{") closers.push(c);
    else if (c === ")" || c === "]" || c === "}") {
      if (!closers.length) {
        args.push(text.slice(start, i).trim());
        return args;
      }
      closers.pop();
    } else if (c === "," && !closers.length) {
      args.push(text.slice(start, i).trim());
      start = i + 1;
    }
    if (i < 0) break;
  }
  return args;
}

/** Each toast in `text` given the page's words directly, as "line: words". */
export function fixedToasts(text: string): string[] {
  const found: string[] = [];
  for (const match of text.matchAll(TOAST_CALLS)) {
    const words = callArguments(text, match.index! + match[0].length - 1)[WORDS_ARGUMENT[match[1] as keyof typeof WORDS_ARGUMENT]];
    if (!words || !PAGE_WORDS.test(words) || /^\([^)]*\)\s*=>/.test(words)) continue;
    found.push(`${text.slice(0, match.index).split("\n").length}: ${words.replace(/\s+/g, " ").slice(0, 90)}`);
  }
  return found;
}

describe("toasts in the page's words", () => {
  it.each([
    ["fixed words", `toast("ok", localized("已复制", "Copied"));`, ["1: localized(\"已复制\", \"Copied\")"]],
    ["a choice of fixed words", `toast("ok", done ? localized("好", "Done") : isEnglish() ? "No" : "否");`, ["1: done ? localized(\"好\", \"Done\") : isEnglish() ? \"No\" : \"否\""]],
    ["fixed words after a copy", `void copyWithToast(text, localized("已复制 SQL", "SQL copied"));`, ["1: localized(\"已复制 SQL\", \"SQL copied\")"]],
    ["a template around them", "toast(\"ok\", `${localized(\"{n} 行\", \"{n} rows\", { n })}!`);", ["1: `${localized(\"{n} 行\", \"{n} rows\", { n })}!`"]],
    ["words as a function", `toast("ok", () => localized("已复制", "Copied"));`, []],
    ["a server's own message", `toast("error", error.message);`, []],
    ["a function whose commas and brackets do not end it", `toast("warn", () => localized("{a}, {b}", "{a}, {b}", { a: f(1, [2]), b }), { label: "x", run });`, []],
  ])("finds %s", (_case, text, found) => {
    expect(fixedToasts(text)).toEqual(found);
  });

  it("no page module gives a toast its words fixed", () => {
    expect(Object.keys(pageSources)).toContain("./kit/toasts.tsx");
    const fixed = Object.entries(pageSources).flatMap(([path, text]) => fixedToasts(text).map((line) => `${path.slice(2)}:${line}`));
    expect(fixed).toEqual([]);
  });
});
