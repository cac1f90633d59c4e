// The dictation vocabulary as the words pane reads it, and the rules a word list must meet
// before it is saved. The dictation texts are English only when the page language is "en".

import { currentLanguage, fillPlaceholders } from "../i18n/lang";
import { speechErrorOf } from "../dictation/speechError";

export interface LearnedPair {
  id: string;
  heard: string;
  meant: string;
  lastAt?: string | null;
  count?: number;
}

export interface Vocabulary {
  team: { word: string; addedBy?: string | null }[];
  mine: string[];
  pairs: LearnedPair[];
  teamVersion: number | null;
  canEdit: boolean;
  where: string | null;
  teamMaxWords: number;
  myMaxWords: number;
  maxChars: number;
}

/** Dictation text: English only when the page is in English, Chinese otherwise. */
export function dictText(zh: string, en: string, values?: Record<string, unknown>): string {
  const text = currentLanguage() === "en" ? en : zh;
  return values ? fillPlaceholders(text, values) : text;
}

const limit = (value: unknown, fallback: number) => (typeof value === "number" && Number.isInteger(value) && value >= 1 ? value : fallback);

/** Reads a vocabulary answer; a limit that is not a whole number of at least 1 takes its default. */
export function readVocabulary(raw: unknown): Vocabulary {
  const v = (raw ?? {}) as Record<string, unknown>;
  const list = <T,>(x: unknown): T[] => (Array.isArray(x) ? (x as T[]) : []);
  return {
    team: list<{ word: string; addedBy?: string | null }>(v.team).filter((t) => typeof t?.word === "string"),
    mine: list<unknown>(v.mine).filter((w): w is string => typeof w === "string"),
    pairs: list<LearnedPair>(v.pairs).filter((p) => typeof p?.id === "string"),
    teamVersion: typeof v.teamVersion === "number" ? v.teamVersion : null,
    canEdit: v.canEdit === true,
    where: typeof v.where === "string" ? v.where : null,
    teamMaxWords: limit(v.teamMaxWords, 500),
    myMaxWords: limit(v.myMaxWords, 200),
    maxChars: limit(v.maxChars, 60),
  };
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

/** The words of an edited list, one per line, or the reason the list can't be saved. */
export function checkWords(text: string, max: number, maxChars: number): { words: string[] } | { problem: string } {
  const lines = text.split("\n").map((line) => line.replace(/\r$/, ""));
  if (lines.some((line) => line.includes(",") || line.includes("，") || CONTROL.test(line)))
    return { problem: dictText("每行一个词或短语，不要用逗号。", "Put one word or phrase per line, without commas.") };
  const words: string[] = [];
  const seen = new Set<string>();
  for (const line of lines) {
    const word = line.replace(/\s+/g, " ").trim();
    if (!word) continue;
    if ([...word].length > maxChars) return { problem: dictText("每个词不超过 {max} 个字符。", "Keep each word under {max} characters.", { max: currentLanguage() === "en" ? maxChars + 1 : maxChars }) };
    const key = word.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    words.push(word);
  }
  if (words.length > max) return { problem: dictText("最多 {max} 个词。", "Keep at most {max} words.", { max }) };
  return { words };
}

/** The count of non-blank lines against the list's maximum. */
export function wordCount(text: string, max: number): string {
  const n = text.split("\n").filter((line) => line.trim()).length;
  return dictText("{n} / {max}", "{n} of {max}", { n, max });
}

export const seenText = (n: number) => (currentLanguage() === "en" ? (n === 1 ? "seen once" : `seen ${n} times`) : `出现 ${n} 次`);

export const forgetAllBody = (n: number) =>
  currentLanguage() === "en" ? `${n === 1 ? "The one learned word goes" : `All ${n} learned words go`}. Your own words stay.` : `${n} 条学到的词都会删掉，你自己加的词保留。`;

/** Learned pairs, the most recently seen first. */
export const newestFirst = (pairs: LearnedPair[]) => [...pairs].sort((a, b) => (b.lastAt ?? "").localeCompare(a.lastAt ?? ""));

/** The HTTP-like status of a speech failure: its data's status, else by its code. */
export const speechStatus = (failure: unknown): number => speechErrorOf(failure).status;
