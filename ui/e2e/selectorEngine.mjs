// Playwright's own selector engine, taken from the pinned playwright-core, for the WebKitGTK runs:
// the runs find elements by role, accessible name and text, and those rules are Playwright's. The
// same engine in both browsers means a locator finds the same elements in each, so a difference
// between the runs is the page's and not a second reading of "getByRole". Also builds the
// selector texts that Playwright's locators build.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { runInNewContext } from "node:vm";

/** The engine's source as playwright-core injects it into a page. */
function readEngineSource() {
  const bundle = join(dirname(createRequire(import.meta.url).resolve("playwright-core/package.json")), "lib/coreBundle.js");
  const text = readFileSync(bundle, "utf8");
  // The source is one string literal on its own line: "  sourceN = '…';".
  const module = text.indexOf('injectedScriptSource.ts"() {');
  const open = text.indexOf(" = '", module);
  const end = text.indexOf("';\n", open);
  if (module < 0 || open < 0 || end < 0 || text.slice(module, open).includes("\n  }")) throw new Error(`no injected selector engine in ${bundle}: playwright-core changed its bundle`);
  return runInNewContext(text.slice(open + 3, end + 1));
}

const OPTIONS = { isUnderTest: false, sdkLanguage: "javascript", testIdAttributeName: "data-testid", stableRafCount: 1, browserName: "webkit", shouldPrependErrorPrefix: true, isUtilityWorld: false, customEngines: [] };

/** A script that gives the page `window.__lanxEngine`, Playwright's InjectedScript. */
export const installEngine = `if (!window.__lanxEngine) { const module = {}; ${readEngineSource()}
window.__lanxEngine = new (module.exports.InjectedScript())(globalThis, ${JSON.stringify(OPTIONS)}); }`;

// The selector texts of Playwright's locators (its locatorUtils), for the options the runs use.

function escapeRegex(re) {
  if (re.unicode || re.unicodeSets) return String(re);
  return String(re)
    .replace(/(^|[^\\])(\\\\)*(["'`])/g, "$1$2\\$3")
    .replace(/>>/g, "\\>\\>");
}

function escapeText(text, exact) {
  return typeof text === "string" ? `${JSON.stringify(text)}${exact ? "s" : "i"}` : escapeRegex(text);
}

function escapeAttribute(value, exact) {
  return typeof value === "string" ? `"${value.replace(/\\/g, "\\\\").replace(/["]/g, '\\"')}"${exact ? "s" : "i"}` : escapeRegex(value);
}

export const byText = (text, { exact = false } = {}) => `internal:text=${escapeText(text, exact)}`;
export const hasText = (text) => `internal:has-text=${escapeText(text, false)}`;
export const byTestId = (id) => `internal:testid=[data-testid=${escapeAttribute(id, true)}]`;
export function byRole(role, { name, exact = false } = {}) {
  return `internal:role=${role}${name === undefined ? "" : `[name=${escapeAttribute(name, exact)}]`}`;
}
