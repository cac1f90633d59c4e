// Makes the document follow the theme and accent settings: the root's data-theme and data-hue
// attributes, and the generated style element for accents the stylesheet has no fixed values for.

import { localized } from "../i18n/lang";
import { accentStyleText, NAMED_ACCENTS, normaliseHue, paletteOf } from "./palette";

export const ACCENT_STYLE_ID = "sv-accent-runtime";

export interface AccentChoice {
  id: string;
  /** The hue whose palette is generated at run time, or null for the stylesheet's own values. */
  generated: number | null;
}

export function resolveAccent(accent: unknown): AccentChoice {
  if (typeof accent === "number" && Number.isFinite(accent)) {
    const hue = normaliseHue(accent);
    return { id: `h${hue}`, generated: hue };
  }
  if (accent === "violet") return { id: "violet", generated: null };
  if (accent === "orchid") return { id: "orchid", generated: 315 };
  return { id: "azure", generated: 235 };
}

function writeAccentStyle(text: string): void {
  let element = document.getElementById(ACCENT_STYLE_ID);
  if (!element) {
    element = document.createElement("style");
    element.id = ACCENT_STYLE_ID;
    document.head.appendChild(element);
  }
  if (element.textContent !== text) element.textContent = text;
}

export function applyTheme(theme: unknown, accent: unknown): void {
  const root = document.documentElement;
  const choice = resolveAccent(accent);
  if (choice.generated !== null) writeAccentStyle(accentStyleText(choice.id, choice.generated));
  root.setAttribute("data-hue", choice.id);
  if (theme === "light" || theme === "dark") root.setAttribute("data-theme", theme);
  else root.removeAttribute("data-theme");
}

/** The hue an accent setting stands for, for the settings swatches. */
export function accentHue(accent: unknown): number {
  if (typeof accent === "number" && Number.isFinite(accent)) return normaliseHue(accent);
  return NAMED_ACCENTS.find((a) => a.id === accent)?.hue ?? 235;
}

export function accentSwatch(accent: unknown): string {
  return paletteOf(accentHue(accent)).light.accent!;
}

export function accentLabel(accent: unknown): string {
  if (typeof accent === "number" && Number.isFinite(accent)) return `${normaliseHue(accent)}°`;
  const named = NAMED_ACCENTS.find((a) => a.id === accent) ?? NAMED_ACCENTS[0];
  return localized(named.zh, named.en);
}
