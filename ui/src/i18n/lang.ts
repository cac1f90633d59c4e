// The page language ("zh" or "en") and the bilingual text helper every screen uses. Texts are
// kept as (Chinese, English) pairs side by side and chosen at the moment they are shown.

import { useSyncExternalStore } from "react";

export type Lang = "zh" | "en";

const STORAGE_KEY = "lanx.lang";

type Values = Record<string, unknown>;

/** Replaces each {word} whose word is a key of the values; other placeholders stay as written. */
export function fillPlaceholders(text: string, values: Values): string {
  return text.replace(/\{(\w+)\}/g, (whole, word: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, word)) return whole;
    const value = values[word];
    return value == null ? "" : String(value);
  });
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function queryLang(): Lang | null {
  if (typeof location === "undefined") return null;
  const value = new URLSearchParams(location.search).get("lang");
  return value === "en" || value === "zh" ? value : null;
}

function browserLang(): Lang {
  const nav = typeof navigator === "undefined" ? undefined : navigator;
  const preferred = (nav?.languages?.[0] || nav?.language || "en").toLowerCase();
  return preferred.startsWith("zh") ? "zh" : "en";
}

function storedLang(): Lang | null {
  const value = storage()?.getItem(STORAGE_KEY);
  return value === "en" || value === "zh" ? value : null;
}

let current: Lang = queryLang() ?? storedLang() ?? browserLang();
const listeners = new Set<() => void>();
let onChange: ((lang: Lang) => void) | null = null;

function applyDocumentLang(lang: Lang): void {
  if (typeof document !== "undefined") document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";
}
applyDocumentLang(current);

export function currentLanguage(): Lang {
  return current;
}

export function isEnglish(): boolean {
  return current === "en";
}

export function localized(zh: string, en: string, values?: Values): string {
  const text = current === "en" ? en : zh;
  return values ? fillPlaceholders(text, values) : text;
}

/** Registers the callback run after every change of the page language (one at a time). */
export function setLanguageChangeCallback(callback: ((lang: Lang) => void) | null): void {
  onChange = callback;
}

export function setLanguage(lang: Lang): void {
  storage()?.setItem(STORAGE_KEY, lang);
  if (lang === current) return;
  current = lang;
  applyDocumentLang(lang);
  for (const listener of [...listeners]) listener();
  onChange?.(lang);
}

/** Chooses the page language: the address's lang parameter, then the preference, then the browser. */
export function applyLanguagePref(pref: string | null | undefined): void {
  const fromPref = pref === "en" || pref === "zh" ? pref : null;
  setLanguage(queryLang() ?? fromPref ?? browserLang());
}

export function subscribeLanguage(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function useLanguage(): Lang {
  return useSyncExternalStore(subscribeLanguage, currentLanguage, currentLanguage);
}

/** Shortcut modifiers are written as symbols on Apple platforms. */
export function isApplePlatform(): boolean {
  if (typeof navigator === "undefined") return false;
  return /Mac|iPhone|iPad/i.test(navigator.platform || navigator.userAgent || "");
}
