import { afterEach, describe, expect, it, vi } from "vitest";

const rpcCall = vi.fn();
vi.mock("../client", () => ({ rpcCall: (...args: unknown[]) => rpcCall(...args) }));
const { copyToClipboard } = await import("./clipboard");

/** A browser clipboard that records what reached it and when its write began. */
function browserClipboard({ promisedContent, writeFails = false }: { promisedContent: boolean; writeFails?: boolean }) {
  const seen = { writeBegan: false, wrote: null as string | null };
  const clipboard = {
    writeText: vi.fn(async (text: string) => {
      if (writeFails) throw new Error("not allowed");
      seen.wrote = text;
    }),
    write: vi.fn(async (items: { content: Promise<Blob> }[]) => {
      seen.writeBegan = true;
      const blob = await items[0]!.content;
      if (writeFails) throw new Error("not allowed");
      seen.wrote = await blob.text();
    }),
  };
  vi.stubGlobal("navigator", { clipboard: promisedContent ? clipboard : { writeText: clipboard.writeText } });
  if (promisedContent)
    vi.stubGlobal(
      "ClipboardItem",
      class {
        content: Promise<Blob>;
        constructor(items: Record<string, Promise<Blob>>) {
          this.content = items["text/plain"]!;
        }
      },
    );
  else vi.stubGlobal("ClipboardItem", undefined);
  return seen;
}

afterEach(() => {
  vi.unstubAllGlobals();
  rpcCall.mockReset();
});

describe("copyToClipboard", () => {
  it.each([
    { what: "the core copies", coreCopies: true, promisedContent: true, writeFails: false, copied: true, browserHolds: null },
    { what: "the core fails, promised content", coreCopies: false, promisedContent: true, writeFails: false, copied: true, browserHolds: "select 1" },
    { what: "the core fails, text written after it", coreCopies: false, promisedContent: false, writeFails: false, copied: true, browserHolds: "select 1" },
    { what: "the core copies, no promised content", coreCopies: true, promisedContent: false, writeFails: false, copied: true, browserHolds: null },
    { what: "neither can copy", coreCopies: false, promisedContent: true, writeFails: true, copied: false, browserHolds: null },
  ])("$what", async ({ coreCopies, promisedContent, writeFails, copied, browserHolds }) => {
    rpcCall.mockImplementation(async () => {
      if (!coreCopies) throw new Error("no desktop");
      return {};
    });
    const seen = browserClipboard({ promisedContent, writeFails });
    const done = copyToClipboard("select 1");
    // The browser's write begins within the gesture, before the core has answered.
    expect(seen.writeBegan).toBe(promisedContent);
    expect(await done).toBe(copied);
    expect(seen.wrote).toBe(browserHolds);
    expect(rpcCall).toHaveBeenCalledWith("app.copy", { text: "select 1" });
  });
});
