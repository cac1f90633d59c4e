// Accent palettes computed from a hue in the OKLCH colour space, with the shades chosen so that
// accent text and fills reach WCAG contrast 4.5 against the theme's backgrounds.

export const RAMP: ReadonlyArray<readonly [number, number]> = [
  [50, 0.975],
  [100, 0.945],
  [200, 0.89],
  [300, 0.82],
  [400, 0.74],
  [500, 0.66],
  [600, 0.58],
  [700, 0.5],
  [800, 0.41],
  [900, 0.32],
];

const GAMUT_HUES = [25, 55, 80, 150, 182, 215, 252, 272, 298, 350];

export const LIGHT_BG = "#FAFBFE";
export const LIGHT_BG_ALT = "#F4F6F8";
export const DARK_BG = "#090A0C";
export const DARK_SURFACE = "#1D1E20";

type Rgb = [number, number, number];

export function oklchToLinearSrgb(L: number, C: number, hDeg: number): Rgb {
  const h = (hDeg * Math.PI) / 180;
  const a = C * Math.cos(h);
  const b = C * Math.sin(h);
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
  return [
    4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
  ];
}

export function inGamut(rgb: Rgb): boolean {
  return rgb.every((channel) => channel >= -0.0005 && channel <= 1.0005);
}

function encodeChannel(x: number): string {
  const c = Math.min(1, Math.max(0, x));
  const v = c < 0.0031308 ? 12.92 * c : 1.055 * c ** (1 / 2.4) - 0.055;
  return Math.round(v * 255)
    .toString(16)
    .toUpperCase()
    .padStart(2, "0");
}

export function toHex(rgb: Rgb): string {
  return `#${rgb.map(encodeChannel).join("")}`;
}

/** The colour of (L, C, h), its chroma lowered in steps of 0.002 until it is in gamut. */
export function colour(L: number, C: number, h: number): string {
  let chroma = C;
  let rgb = oklchToLinearSrgb(L, chroma, h);
  while (!inGamut(rgb) && chroma > 0) {
    chroma = Math.max(0, chroma - 0.002);
    rgb = oklchToLinearSrgb(L, chroma, h);
  }
  return toHex(rgb);
}

export function maxChroma(L: number, h: number): number {
  let low = 0;
  let high = 0.4;
  for (let i = 0; i < 30; i++) {
    const mid = (low + high) / 2;
    if (inGamut(oklchToLinearSrgb(L, mid, h))) low = mid;
    else high = mid;
  }
  return low;
}

export function chromaAt(L: number): number {
  const curve = 0.17 * Math.exp(-(((L - 0.64) / 0.26) ** 2)) + 0.01;
  if (L < 0.8) return curve;
  return Math.min(curve, ...GAMUT_HUES.map((h) => maxChroma(L, h)));
}

function linearise(channel: number): number {
  const c = channel / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

export function luminance(hex: string): number {
  const n = parseInt(hex.slice(1), 16);
  const [r, g, b] = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map(linearise) as Rgb;
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

export type Ramp = Record<number, string>;

export interface Palette {
  ramp: Ramp;
  light: Record<string, string>;
  dark: Record<string, string>;
}

function firstReaching(ramp: Ramp, steps: number[], against: string[], fallback: number): string {
  const step = steps.find((s) => against.every((bg) => contrast(ramp[s]!, bg) >= 4.5)) ?? fallback;
  return ramp[step]!;
}

const cache = new Map<number, Palette>();

export function paletteOf(hue: number): Palette {
  const cached = cache.get(hue);
  if (cached) return cached;
  const ramp: Ramp = {};
  for (const [step, L] of RAMP) ramp[step] = colour(L, chromaAt(L), hue);
  const lightAccent = firstReaching(ramp, [600, 700, 800], ["#FFFFFF"], 800);
  const light = {
    accent: lightAccent,
    "accent-strong": lightAccent,
    "on-accent": "#FFFFFF",
    "accent-text": firstReaching(ramp, [600, 700, 800], [LIGHT_BG, LIGHT_BG_ALT], 800),
    "accent-soft": ramp[100]!,
    "tint-from": ramp[100]!,
    "tint-to": ramp[50]!,
    "icon-top": colour(0.76, 0.15, hue - 10),
    "icon-bottom": colour(0.56, 0.17, hue + 8),
  };
  const dark = {
    accent: ramp[400]!,
    "accent-strong": firstReaching(ramp, [400, 300, 200], [DARK_BG], 200),
    "on-accent": DARK_BG,
    "accent-text": firstReaching(ramp, [300, 200, 100], [DARK_BG, DARK_SURFACE], 100),
    "accent-soft": ramp[900]!,
    "tint-from": ramp[900]!,
    "tint-to": DARK_BG,
  };
  const palette = { ramp, light, dark };
  cache.set(hue, palette);
  return palette;
}

function declarations(vars: Record<string, string>): string {
  return Object.entries(vars)
    .map(([name, value]) => `--sv-${name}:${value};`)
    .join("");
}

export function accentStyleText(id: string, hue: number): string {
  const { light, dark } = paletteOf(hue);
  const hueSel = `[data-hue="${id}"]`;
  return (
    `:root${hueSel}{${declarations(light)}}` +
    `@media (prefers-color-scheme: dark){:root:not([data-theme="light"])${hueSel}{${declarations(dark)}}}` +
    `:root[data-theme="dark"]${hueSel}{${declarations(dark)}}`
  );
}

export const NAMED_ACCENTS = [
  { id: "azure", hue: 235, zh: "天蓝", en: "Azure" },
  { id: "violet", hue: 298, zh: "紫", en: "Violet" },
  { id: "orchid", hue: 315, zh: "兰紫", en: "Orchid" },
] as const;

function circleDistance(a: number, b: number): number {
  const d = Math.abs(a - b) % 360;
  return Math.min(d, 360 - d);
}

/** Free hues for the extra swatches: multiples of 15° clear of the status hues and named accents. */
export const FREE_HUES: readonly number[] = Array.from({ length: 24 }, (_, i) => i * 15).filter(
  (h) =>
    [25, 80, 150].every((x) => circleDistance(h, x) >= 18) &&
    NAMED_ACCENTS.every((a) => circleDistance(h, a.hue) >= 7),
);

export function normaliseHue(value: number): number {
  return ((Math.round(value) % 360) + 360) % 360;
}
