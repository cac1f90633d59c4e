// Two page modules that import each other at run time each start while the other is half
// loaded, so which one the bundle takes first decides what the other sees. What both sides use
// lives in a module both import; imports of types only and imports on demand are not counted.
import { describe, expect, it } from "vitest";
import { pageSources as sources } from "./testing/pageSources";

const STATIC_IMPORT = /^[ \t]*(?:import|export)\s+(type\s+)?(?:((?:[\w$]+\s*,\s*)?\{[^}]*\}|[^;"'{}]*?)\s*from\s+)?["'](\.{1,2}\/[^"']+)["']/gm;

/** The module a relative specifier of `from` names, as the bundler finds it among the sources. */
function resolveModule(from: string, specifier: string): string | null {
  const parts = from.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  const base = parts.join("/");
  return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((path) => path in sources) ?? null;
}

const typesOnly = (bindings: string | undefined) =>
  !!bindings?.startsWith("{") && bindings.slice(1, -1).split(",").map((b) => b.trim()).filter(Boolean).every((b) => b.startsWith("type "));

/** The page modules `path` loads when it loads. */
function runtimeImports(path: string, text: string): string[] {
  const found = new Set<string>();
  for (const [, typeKeyword, bindings, specifier] of text.matchAll(STATIC_IMPORT)) {
    if (typeKeyword || typesOnly(bindings)) continue;
    const target = resolveModule(path, specifier!);
    if (target) found.add(target);
  }
  return [...found];
}

describe("the page's modules", () => {
  it("reads imports as the bundler loads them", () => {
    const text = [
      'import { a } from "./agent/models";',
      'import type { B } from "./agent/conversation";',
      'import { type C, type D } from "./agent/context";',
      "import g, {\n  e,\n  type F,\n} from './kit';",
      'export * from "./i18n/lang";',
      'import "./agent/askState";',
      'const later = () => import("./agent/markdown");',
    ].join("\n");
    expect(runtimeImports("./main.tsx", text).sort()).toEqual(["./agent/askState.ts", "./agent/models.ts", "./i18n/lang.ts", "./kit/index.ts"]);
  });

  it("never import each other in pairs", () => {
    const imports = new Map(Object.entries(sources).map(([path, text]) => [path, new Set(runtimeImports(path, text))]));
    expect(imports.size).toBeGreaterThan(100);
    const pairs: string[] = [];
    for (const [a, targets] of imports) for (const b of targets) if (a < b && imports.get(b)?.has(a)) pairs.push(`${a} ↔ ${b}`);
    expect(pairs).toEqual([]);
  });
});
