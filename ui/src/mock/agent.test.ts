import { beforeEach, describe, expect, it, vi } from "vitest";
import { agentHandlers, agentMock, resetAgentMock } from "./agent";
import { currentWorkspace } from "./world";

const emit = vi.fn();
const call = async (method: string, params: Record<string, unknown> = {}) => agentHandlers[method](params, { emit });
const events = () => emit.mock.calls.filter((c) => c[0] === "agent").map((c) => (c[1] as { type: string }).type);

beforeEach(() => {
  resetAgentMock();
  emit.mockClear();
  agentMock.stepMs = 0;
});

describe("the mock's agent", () => {
  it("can finish a turn before its send reply", async () => {
    const reply = (await call("agent.send", { tabId: "t1", text: "early please", context: {} })) as { messageId: string };
    expect(events().at(-1)).toBe("done");
    expect(emit.mock.calls.every((c) => c[0] !== "agent" || (c[1] as { messageId: string }).messageId === reply.messageId || (c[1] as { type: string }).type === "title")).toBe(true);
    const history = (await call("agent.history", { tabId: "t1" })) as { role: string; done?: boolean }[];
    expect(history.map((m) => [m.role, m.done])).toEqual([["user", undefined], ["assistant", true]]);
  });

  it("ends a stopped turn as cancelled and refuses a second turn while one runs", async () => {
    agentMock.stepMs = 5;
    await call("agent.send", { tabId: "t2", text: "hello", context: {} });
    await expect(call("agent.send", { tabId: "t2", text: "again", context: {} })).rejects.toMatchObject({ code: "busy" });
    await call("agent.stop", { tabId: "t2" });
    const last = emit.mock.calls.at(-1)![1] as { type: string; stopReason: string };
    expect(last).toMatchObject({ type: "done", stopReason: "cancelled" });
  });

  it("lists the sessions of ask keys in the current workspace only", async () => {
    const ws = currentWorkspace().id;
    await call("agent.send", { tabId: `ask:${ws}:abc`, text: "early tables", context: {} });
    await call("agent.send", { tabId: "ask:other:abc", text: "early other", context: {} });
    await call("agent.send", { tabId: "tab-x", text: "early tab", context: {} });
    const rows = (await call("ask.list", {})) as { id: string }[];
    expect(rows.map((r) => r.id)).toEqual([`ask:${ws}:abc`]);
    expect(await call("ask.list", { q: "nothing like it" })).toEqual([]);
  });
});
