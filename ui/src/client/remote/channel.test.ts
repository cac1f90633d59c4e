// Messages and stream data cut into frame plaintexts and put back together.
import { describe, expect, it } from "vitest";
import { MessageAssembler, messagePlaintexts, PART_BYTES, PARTS_LIMIT, streamPlaintexts } from "./channel";

describe("messages inside frames", () => {
  it("travel in one frame up to 192 KiB and in two from one byte more", () => {
    // JSON.stringify of a string adds its two quotes.
    for (const [size, kinds] of [[PART_BYTES - 2, [0]], [PART_BYTES - 1, [1, 0]]] as const) {
      const text = "x".repeat(size);
      const plains = messagePlaintexts(text);
      expect(plains.map((plain) => plain[0])).toEqual(kinds);
      const assembler = new MessageAssembler();
      const received = plains.map((plain) => assembler.take(plain));
      expect(received.at(-1)).toEqual({ kind: "message", message: text });
    }
  });

  it("carry stream data in 192 KiB pieces, one frame for empty data", () => {
    for (const [size, pieces] of [[0, [0]], [400000, [PART_BYTES, PART_BYTES, 6784]]] as const) {
      const plains = streamPlaintexts(7, new Uint8Array(size));
      expect(plains.map((plain) => plain.length - 5)).toEqual(pieces);
      const assembler = new MessageAssembler();
      expect(assembler.take(plains[0])).toMatchObject({ kind: "stream", sid: 7 });
    }
  });

  it("refuse a message of more than 4096 pieces and ignore other kinds", () => {
    const assembler = new MessageAssembler();
    const piece = Uint8Array.of(1, 0x20);
    for (let i = 0; i < PARTS_LIMIT; i++) assembler.take(piece);
    expect(() => assembler.take(Uint8Array.of(0, 0x31))).toThrow("message too large");
    expect(assembler.take(Uint8Array.of(0, 0x31))).toEqual({ kind: "message", message: 1 });
    expect(assembler.take(Uint8Array.of(3, 0x31))).toEqual({ kind: "none" });
    expect(assembler.take(new Uint8Array(0))).toEqual({ kind: "none" });
    expect(assembler.take(Uint8Array.of(0, 0x7b))).toEqual({ kind: "none" });
  });
});
