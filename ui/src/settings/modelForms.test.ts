import { describe, expect, it } from "vitest";
import { endpointToSave, isApiKeyEntry, testSignature, validBaseUrl } from "./modelForms";

describe("model endpoint rules", () => {
  it.each([
    ["https://api.anthropic.com/", "Claude Opus 5.5 (API key)", true],
    ["https://api.anthropic.com", "Gateway", false],
    ["https://gw.example/anthropic", "X (API key)", false],
  ])("%s named %s is an API key entry: %s", (baseUrl, name, key) => {
    expect(isApiKeyEntry({ baseUrl, name })).toBe(key);
  });

  const original = { id: "m1", name: "GW", baseUrl: "https://h/x", model: "a", runner: "direct" as const, tested: true };
  it.each([
    ["a base URL ending in slashes is saved without them", { name: " GW ", baseUrl: "https://h/x///", model: "a", runner: "direct" as const }, false, false, { name: "GW", baseUrl: "https://h/x", tested: true, authEnv: "ANTHROPIC_AUTH_TOKEN", id: "m1" }],
    ["a changed model after a passed test is stale", { name: "GW", baseUrl: "https://h/x", model: "b", runner: "direct" as const }, false, false, { model: "b", tested: false }],
    ["a new key makes the old test stale", { name: "GW", baseUrl: "https://h/x", model: "a", runner: "direct" as const }, false, true, { tested: false }],
    ["a passed test of the current fields counts", { name: "GW", baseUrl: "https://api.anthropic.com", model: "b", runner: "claude" as const }, true, true, { tested: true, authEnv: "ANTHROPIC_API_KEY", runner: "claude" }],
  ])("%s", (_name, fields, passed, keyTyped, want) => {
    expect(endpointToSave(fields, original, passed, keyTyped)).toMatchObject(want);
  });

  it("ties a test result to the fields it ran with", () => {
    expect(testSignature("https://h", "m", undefined)).not.toBe(testSignature("https://h", "m", "k"));
    expect(validBaseUrl(" https://h/x ")).toBe(true);
    expect(validBaseUrl("h/x")).toBe(false);
  });
});
