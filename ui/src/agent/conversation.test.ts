import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { method: string; params: Record<string, unknown> }[] = [];
let answer: (method: string, params: Record<string, unknown>) => Promise<unknown> = async () => ({});
vi.mock("../client", async () => {
  const errors = await vi.importActual<typeof import("../client/errors")>("../client/errors");
  return {
    rpcCall: vi.fn(async (method: string, params: Record<string, unknown> = {}) => {
      calls.push({ method, params });
      try {
        return await answer(method, params);
      } catch (e) {
        throw errors.toCallError(e);
      }
    }),
    onCoreEvent: () => () => undefined,
    toCallError: errors.toCallError,
    pageMode: { isRemote: false },
  };
});

import { appStore } from "../state/appStore";
import type { AppState } from "../state/types";
import { dropTabValues, setTabValue, tabValue } from "../tabs/tabValues";
import { toasts } from "../kit/toasts";
import { tabContext } from "./context";
import { addAttachments, attachmentKind, fitSize, imageSendable, type Readers } from "./attachments";
import {
  applyAgentEvent, askAboutData, busyOf, fixWithAgent, setContextBuilder, K_ATTACH, K_THINKING, loadHistory, messagesOf, resetConversationsForTests, runningAgents, sendMessage, setDomainHandler, stopAgent,
  type AssistantMessage, type Attachment,
} from "./conversation";

const KEY = "tab-1";
const ev = (type: string, extra: Record<string, unknown> = {}) => applyAgentEvent({ type, tabId: KEY, messageId: "m1", ...extra });
const assistant = () => (messagesOf(KEY) ?? []).filter((m) => m.role === "assistant") as AssistantMessage[];

beforeEach(() => {
  dropTabValues(KEY);
  resetConversationsForTests();
  calls.length = 0;
  toasts.set([]);
  answer = async (method) => (method === "agent.history" ? [] : {});
  appStore.set({ app: { prefs: { model: { kind: "claude", name: "opus" } } } as unknown as AppState, tree: null, error: null });
});

describe("agent events and sending", () => {
  it("leaves one finished answer and an idle panel when the events outrun the send reply", async () => {
    answer = async (method) => {
      if (method === "agent.history") return [];
      ev("text", { delta: "Hel" });
      ev("text", { delta: "lo" });
      ev("done", { stopReason: "end_turn" });
      return { messageId: "m1", notice: null };
    };
    expect(await sendMessage({ key: KEY, text: "  hi  ", context: {} })).toBe(true);
    const list = messagesOf(KEY)!;
    expect(list.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(list[0]).toMatchObject({ text: "hi" });
    expect(assistant()[0]).toMatchObject({ id: "m1", done: true, parts: [{ type: "text", text: "Hello" }] });
    expect(busyOf(KEY)).toBeNull();
    expect(tabValue(KEY, K_THINKING)).toBe(false);
    expect(runningAgents.get().has(KEY)).toBe(false);
  });

  it("stays busy on the answer's id after the reply and ends on done", async () => {
    answer = async (method) => (method === "agent.history" ? [] : { messageId: "m1", notice: "Using the team account" });
    await sendMessage({ key: KEY, text: "hi", context: { envId: "e" } });
    expect(busyOf(KEY)).toBe("m1");
    expect(messagesOf(KEY)![0]).toMatchObject({ notice: "Using the team account" });
    expect(assistant()).toHaveLength(1);
    expect(calls.find((c) => c.method === "agent.send")!.params).toEqual({ tabId: KEY, text: "hi", context: { envId: "e" }, model: { kind: "claude", name: "opus" } });
    ev("thinking", { delta: "…" });
    expect(tabValue(KEY, K_THINKING)).toBe(true);
    expect(assistant()[0].parts).toEqual([]);
    ev("thinking", { delta: "Let me look" });
    ev("tool_start", { id: "t1", name: "query", input: { statement: "SELECT 1" } });
    expect(tabValue(KEY, K_THINKING)).toBe(false);
    expect(runningAgents.get().has(KEY)).toBe(true);
    ev("tool_end", { id: "nope", ok: true, summary: "x" });
    expect(assistant()[0].parts[1]).toMatchObject({ type: "tool", running: true });
    ev("tool_end", { id: "t1", ok: true, summary: "1 row", output: "[]", elapsedMs: 5 });
    ev("text", { delta: "Done." });
    ev("done", {});
    expect(assistant()[0]).toMatchObject({ done: true, parts: [{ type: "thinking", text: "Let me look" }, { type: "tool", running: false, ok: true, summary: "1 row", elapsedMs: 5 }, { type: "text", text: "Done." }] });
    expect(busyOf(KEY)).toBeNull();
  });

  it("marks running tools failed on an error event and keeps proposals whole", () => {
    ev("tool_start", { id: "t1", name: "describe", input: {} });
    ev("proposal", { part: { type: "proposal", statement: "SELECT 2", write: false } });
    ev("error", { message: "the model went away" });
    expect(assistant()[0]).toMatchObject({ done: true, error: "the model went away", parts: [{ type: "tool", running: false, ok: false }, { type: "proposal", statement: "SELECT 2" }] });
  });

  it("leaves a user message of the same id alone", () => {
    setTabValue(KEY, "agent", [{ role: "user", id: "m1", text: "q", at: "" }]);
    ev("text", { delta: "x" });
    expect(messagesOf(KEY)).toEqual([{ role: "user", id: "m1", text: "q", at: "" }]);
  });

  it.each([
    ["a failed send becomes an error answer", { code: "internal", message: "core gone" }, ["user", "assistant"], "core gone"],
    ["an account of another domain opens the dialog instead", { code: "claude_domain", message: "x", data: { team: "Acme" } }, [], undefined],
  ])("%s", async (_name, failure, roles, error) => {
    const domain = vi.fn();
    setDomainHandler(domain);
    answer = async (method) => {
      if (method === "agent.history") return [];
      throw failure;
    };
    await sendMessage({ key: KEY, text: "hi", context: {} });
    expect(messagesOf(KEY)!.map((m) => m.role)).toEqual(roles);
    if (error) expect(assistant()[0]).toMatchObject({ done: true, error });
    else expect(domain).toHaveBeenCalledWith({ team: "Acme" }, expect.any(Function));
    expect(busyOf(KEY)).toBeNull();
    expect(runningAgents.get().has(KEY)).toBe(false);
    setDomainHandler(null);
  });

  it.each([
    ["done", () => ev("done", {})],
    ["an error", () => ev("error", { message: "the model went away" })],
    ["stop", () => stopAgent(KEY)],
  ])("carries the busy mark from the send, before any event, until %s", async (_end, end) => {
    answer = async (method) => (method === "agent.history" ? [] : { messageId: "m1", notice: null });
    await sendMessage({ key: KEY, text: "hi", context: {} });
    expect(runningAgents.get().has(KEY)).toBe(true);
    ev("tool_start", { id: "t1", name: "query", input: {} });
    ev("tool_end", { id: "t1", ok: true, summary: "1 row" });
    expect(runningAgents.get().has(KEY)).toBe(true);
    await end();
    expect(runningAgents.get().has(KEY)).toBe(false);
  });

  it("sends nothing when blank, busy or not loaded", async () => {
    expect(await sendMessage({ key: KEY, text: "   ", context: {} })).toBe(false);
    setTabValue(KEY, "agentBusy", "pending");
    expect(await sendMessage({ key: KEY, text: "hi", context: {} })).toBe(false);
    setTabValue(KEY, "agentBusy", null);
    appStore.set({ app: null, tree: null, error: null });
    expect(await sendMessage({ key: KEY, text: "hi", context: {} })).toBe(false);
    expect(calls.filter((c) => c.method === "agent.send")).toHaveLength(0);
  });

  it("loads the history once and keeps messages that arrived meanwhile after it", async () => {
    let release: (v: unknown) => void = () => undefined;
    answer = (method) => (method === "agent.history" ? new Promise((r) => (release = r)) : Promise.resolve({}));
    const first = loadHistory(KEY);
    const second = loadHistory(KEY);
    ev("text", { delta: "live" });
    release([{ role: "user", id: "u0", text: "old", at: "" }, { role: "assistant", id: "m1", at: "", parts: [], done: false }]);
    await Promise.all([first, second]);
    expect(calls.filter((c) => c.method === "agent.history")).toHaveLength(1);
    expect(messagesOf(KEY)!.map((m) => m.id)).toEqual(["u0", "m1"]);
    expect(assistant()[0].parts).toEqual([{ type: "text", text: "live" }]);
  });

  it("stops at once and ignores a failing stop", async () => {
    setTabValue(KEY, "agentBusy", "m1");
    answer = async () => {
      throw { code: "internal", message: "no" };
    };
    await stopAgent(KEY);
    expect(busyOf(KEY)).toBeNull();
  });
});

function fakeFile(name: string, type: string, size: number): File {
  return { name, type, size, arrayBuffer: async () => new ArrayBuffer(Math.min(size, 8)) } as unknown as File;
}

function readers(width: number, height: number, pngBytes = 1000): Readers & { draws: unknown[][] } {
  const draws: unknown[][] = [];
  return {
    draws,
    codec: {
      decode: async () => ({
        width,
        height,
        draw: async (w: number, h: number, type: string, quality?: number) => {
          draws.push([w, h, type, quality]);
          const size = type === "image/png" ? pngBytes : 500;
          return { type, size, arrayBuffer: async () => new ArrayBuffer(4) } as unknown as Blob;
        },
      }),
    },
    bytes: async (b) => new Uint8Array(await b.arrayBuffer()),
    dataUrl: async () => "data:image/jpeg;base64,AAAA",
  };
}

describe("entry points from the results", () => {
  it("asks about a failed statement with its error and the statement", async () => {
    answer = async (method) => (method === "agent.history" ? [] : { messageId: "m9" });
    setContextBuilder((key, draft) => ({ key, lastError: draft.lastError }));
    await fixWithAgent(KEY, "SELECT * FROM nope", "no such table");
    const sent = calls.find((c) => c.method === "agent.send")!.params;
    expect(sent.text).toBe("This statement failed. Can you help me fix it?");
    expect(sent.context).toEqual({ key: KEY, lastError: "no such table\n\nStatement:\nSELECT * FROM nope" });
    setContextBuilder(() => null);
    await fixWithAgent(KEY, "x", "y");
    expect(calls.filter((c) => c.method === "agent.send")).toHaveLength(1);
    setContextBuilder(null);
  });

  it("keeps the first 50 rows of a result for a question about it", () => {
    askAboutData(KEY, ["n"], Array.from({ length: 80 }, (_, i) => [i]));
    expect(tabValue<{ lastResult: { rows: unknown[]; label: string } }>(KEY, "agentDraft")!.lastResult).toMatchObject({ label: "First 50 rows of the result" });
    expect(tabValue<{ lastResult: { rows: unknown[] } }>(KEY, "agentDraft")!.lastResult.rows).toHaveLength(50);
  });
});

describe("the context of a tab", () => {
  const tab = { id: KEY, envId: "e", connId: "c", db: "shop", object: "orders", title: "", titleAuto: true, mode: "query" as const, view: "browse" as const, editor: "SELECT 1" };
  const draft = { text: "", useEditor: true, lastError: null, lastResult: { columns: ["n"], rows: [[1]], label: "x" } };
  it.each([
    ["full", { columns: ["n"], rows: [[1]] }],
    ["schema", null],
    [undefined, { columns: ["n"], rows: [[1]] }],
  ])("policy %s sends lastResult %j", (aiPolicy, lastResult) => {
    const env = { id: "e", name: "prod", access: "read" as const, aiPolicy: aiPolicy as "full" | "schema" | undefined, connections: [], tunnels: [] };
    const ctx = tabContext(tab, env, { id: "c", name: "pg", kind: "postgres" }, draft);
    expect(ctx).toMatchObject({ envId: "e", connId: "c", db: "shop", object: "orders", editor: "SELECT 1", lastResult, ui: { view: "query editor" } });
  });

  it("names the first visible index of an Elasticsearch tab and cuts long texts", () => {
    setTabValue(KEY, "es.indices", [{ name: ".kibana" }, { name: "logs-1" }]);
    const es = { ...tab, object: "logs-*", esText: "x".repeat(400) };
    const ctx = tabContext(es, null, { id: "c", name: "es", kind: "elastic" }, { ...draft, useEditor: false });
    expect(ctx.object).toBe("logs-1");
    expect(ctx.editor).toBeUndefined();
    expect((ctx.ui as { search: string }).search).toBe(`${"x".repeat(300)}…`);
  });
});

describe("attachments", () => {
  it("takes ten of twelve dropped files and warns once", async () => {
    const files = Array.from({ length: 12 }, (_, i) => fakeFile(`f${i}.csv`, "text/csv", 10));
    await addAttachments(KEY, files, readers(1, 1));
    expect(tabValue<Attachment[]>(KEY, K_ATTACH)).toHaveLength(10);
    expect(toasts.get().map((t) => [t.level, t.text])).toEqual([["warn", "At most 10 attachments per message"]]);
  });

  it("skips a file over 20 MiB and keeps the rest", async () => {
    await addAttachments(KEY, [fakeFile("big.pdf", "application/pdf", 20 * 1024 * 1024 + 1), fakeFile("ok.pdf", "", 20 * 1024 * 1024)], readers(1, 1));
    expect(tabValue<Attachment[]>(KEY, K_ATTACH)!.map((a) => [a.name, a.kind])).toEqual([["ok.pdf", "pdf"]]);
    expect(toasts.get()[0].text).toBe("big.pdf is too large (20 MB per attachment)");
  });

  it.each([
    ["image/png", "a.bin", "image"],
    ["", "Report.PDF", "pdf"],
    ["", "q.xlsb", "sheet"],
    ["text/csv", "q.csv", "text"],
  ])("a %s file named %s is %s", (type, name, kind) => {
    expect(attachmentKind(type, name)).toBe(kind);
  });

  it.each([
    ["3000 x 1000 PNG of 1 MiB is redrawn as PNG", "image/png", 3000, 1000, 1024 * 1024, 1000, [[160, 53, "image/jpeg", 0.75], [2000, 667, "image/png", undefined]], "image/png"],
    ["the same PNG over 4.5 MiB falls back to JPEG 0.86", "image/png", 3000, 1000, 1024 * 1024, 5 * 1024 * 1024, [[160, 53, "image/jpeg", 0.75], [2000, 667, "image/png", undefined], [2000, 667, "image/jpeg", 0.86]], "image/jpeg"],
    ["a 5 MiB JPEG of 1000 x 800 keeps its size as JPEG 0.86", "image/jpeg", 1000, 800, 5 * 1024 * 1024, 1000, [[160, 128, "image/jpeg", 0.75], [1000, 800, "image/jpeg", 0.86]], "image/jpeg"],
    ["a small PNG goes unchanged", "image/png", 800, 600, 1000, 1000, [[160, 120, "image/jpeg", 0.75]], "image/png"],
  ])("%s", async (_name, type, w, h, size, pngBytes, draws, mime) => {
    const r = readers(w, h, pngBytes);
    await addAttachments(KEY, [fakeFile("", type, size)], r);
    expect(r.draws).toEqual(draws);
    expect(tabValue<Attachment[]>(KEY, K_ATTACH)![0]).toMatchObject({ name: "screenshot.png", kind: "image", mime, thumb: "data:image/jpeg;base64,AAAA" });
  });

  it("fits sizes without enlarging and never below 1 px", () => {
    expect(fitSize(100, 50, 160)).toEqual({ width: 100, height: 50 });
    expect(fitSize(10000, 1, 160)).toEqual({ width: 160, height: 1 });
    expect(imageSendable("image/bmp", 10, 10, 10)).toBe(false);
  });
});
