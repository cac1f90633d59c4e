// The text of every page module (tests and declarations left out), for the tests that read the
// page's code: keyed by path from src/, written "./folder/file.ts".

declare global {
  interface ImportMeta {
    glob(patterns: string[], options: { query: "?raw"; import: "default"; eager: true }): Record<string, string>;
  }
}

const found = import.meta.glob(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts", "!../**/*.test.tsx", "!../**/*.d.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
});

export const pageSources: Record<string, string> = Object.fromEntries(Object.entries(found).map(([path, text]) => [path.replace(/^\.\.\//, "./"), text]));
