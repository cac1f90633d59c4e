// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { accentHue, accentLabel, ACCENT_STYLE_ID, applyTheme, resolveAccent } from "./applyTheme";
import { accentStyleText, colour, contrast, FREE_HUES, inGamut, oklchToLinearSrgb, paletteOf, RAMP } from "./palette";
import { setLanguage } from "../i18n/lang";

describe("accent ids", () => {
  it.each([
    [-15, "h345", 345],
    [720, "h0", 0],
    [30.4, "h30", 30],
    ["violet", "violet", null],
    ["orchid", "orchid", 315],
    ["azure", "azure", 235],
    ["teal-ish", "azure", 235],
    [Number.NaN, "azure", 235],
    [null, "azure", 235],
  ])("%s gives %s", (accent, id, generated) => {
    expect(resolveAccent(accent)).toEqual({ id, generated });
  });

  it("labels and hues the swatches", () => {
    setLanguage("en");
    expect([accentLabel(405), accentLabel("orchid"), accentLabel("unknown")]).toEqual(["45°", "Orchid", "Azure"]);
    expect([accentHue(-30), accentHue("violet"), accentHue({})]).toEqual([330, 298, 235]);
  });
});

describe("palette", () => {
  it("offers the free hues clear of the status hues and named accents", () => {
    expect(FREE_HUES).toEqual([0, 45, 60, 105, 120, 180, 195, 210, 225, 255, 270, 285, 330, 345]);
  });

  it("keeps every ramp colour in gamut and upper-case hex", () => {
    for (let hue = 0; hue < 360; hue += 15)
      for (const [step] of RAMP) expect(paletteOf(hue).ramp[step]).toMatch(/^#[0-9A-F]{6}$/);
  });

  it("reduces chroma until a colour is in gamut", () => {
    expect(inGamut(oklchToLinearSrgb(0.9, 0.3, 150))).toBe(false);
    expect(colour(0.9, 0.3, 150)).toMatch(/^#[0-9A-F]{6}$/);
    expect(colour(1, 0, 0)).toBe("#FFFFFF");
    expect(colour(0, 0, 0)).toBe("#000000");
  });

  it("picks light accents with contrast 4.5 against white unless step 800 fails too", () => {
    for (let hue = 0; hue < 360; hue += 5) {
      const { light, ramp } = paletteOf(hue);
      const reaches = contrast(light.accent!, "#FFFFFF") >= 4.5;
      expect(reaches || light.accent === ramp[800]).toBe(true);
      expect(contrast(light["accent-text"]!, "#FAFBFE") >= 4.5 || light["accent-text"] === ramp[800]).toBe(true);
    }
  });

  it("computes WCAG contrast", () => {
    expect(contrast("#000000", "#FFFFFF")).toBeCloseTo(21, 5);
    expect(contrast("#777777", "#777777")).toBe(1);
  });

  it("writes the light and both dark selector forms", () => {
    const text = accentStyleText("h30", 30);
    expect(text).toContain(':root[data-hue="h30"]{--sv-accent:');
    expect(text).toContain('@media (prefers-color-scheme: dark){:root:not([data-theme="light"])[data-hue="h30"]{');
    expect(text).toContain(':root[data-theme="dark"][data-hue="h30"]{');
    expect(text.match(/--sv-icon-top/g)).toHaveLength(1);
  });
});

describe("applying the theme", () => {
  const root = () => document.documentElement;

  it("sets and removes data-theme and follows the accent", () => {
    applyTheme("dark", 120);
    expect(root().getAttribute("data-theme")).toBe("dark");
    expect(root().getAttribute("data-hue")).toBe("h120");
    expect(document.getElementById(ACCENT_STYLE_ID)?.textContent).toContain('[data-hue="h120"]');
    applyTheme("system", "violet");
    expect(root().hasAttribute("data-theme")).toBe(false);
    expect(root().getAttribute("data-hue")).toBe("violet");
  });

  it("replaces the generated style only when its text changes", () => {
    applyTheme("light", "orchid");
    const style = document.getElementById(ACCENT_STYLE_ID)!;
    const text = style.firstChild;
    applyTheme("dark", "orchid");
    expect(document.querySelectorAll(`#${ACCENT_STYLE_ID}`)).toHaveLength(1);
    expect(style.firstChild).toBe(text);
  });
});
