// Scenario switches read from the page address once, at load.

export interface Scenario {
  readonly: boolean;
  member: boolean;
  signedOut: boolean;
  personal: boolean;
  device: boolean;
  hue: string | number | null;
  theme: "light" | "dark" | null;
  many: boolean;
  auditOff: boolean;
  noCli: boolean;
  noLogin: boolean;
}

export function readScenario(search: string): Scenario {
  const q = new URLSearchParams(search);
  const hueText = q.get("hue");
  let hue: string | number | null = null;
  if (hueText) {
    const digits = hueText.replace(/^h/, "");
    hue = /^-?\d+(\.\d+)?$/.test(digits) ? Number(digits) : hueText;
  }
  const theme = q.get("theme");
  return {
    readonly: q.get("role") === "readonly",
    member: q.has("member"),
    signedOut: q.has("signedout"),
    personal: q.has("personal"),
    device: q.has("device"),
    hue,
    theme: theme === "light" || theme === "dark" ? theme : null,
    many: q.has("many"),
    auditOff: q.has("auditoff"),
    noCli: q.has("nocli"),
    noLogin: q.has("nologin"),
  };
}
