// Records from the core and from storage as the screens read them: what a view needs is there,
// or the record is dropped, so one bad record never takes a screen down.
import { describe, expect, it } from "vitest";
import { readApproval, mergeApprovals } from "../approvals/approvalTexts";
import { readConsent } from "../approvals/ConsentHost";
import { readMessage } from "../agent/conversation";

const approval = { id: "a1", envName: "prod", statement: "DELETE FROM t", createdAt: "2026-01-01T00:00:00Z" };

describe("records from the core", () => {
  it.each<[string, unknown, string | null]>([
    ["a whole approval", approval, "prod"],
    ["one naming its environment as a record", { id: "a2", statement: "x", environment: { name: "staging" } }, "staging"],
    ["one without a statement", { id: "a3", envName: "prod" }, null],
    ["one whose statement is not text", { id: "a4", envName: "prod", statement: 7 }, null],
    ["one without an environment", { id: "a5", statement: "x" }, null],
    ["nothing at all", null, null],
  ])("reads an approval: %s", (_case, value, env) => {
    expect(readApproval(value)?.envName ?? null).toBe(env);
  });

  it("leaves the bad approvals out of the queue", () => {
    expect(mergeApprovals([], [approval, { id: "bad" }, "text", null]).map((a) => a.id)).toEqual(["a1"]);
  });

  it.each<[string, unknown, boolean]>([
    ["a whole request", { id: "c1", clientName: "Cursor", workspace: { name: "Acme", kind: "team" } }, true],
    ["one without a workspace", { id: "c2", clientName: "Cursor" }, false],
    ["one without a client name", { id: "c3", workspace: { name: "Acme" } }, false],
  ])("reads a consent request: %s", (_case, value, kept) => {
    expect(readConsent(value) !== null).toBe(kept);
  });
});

describe("stored agent messages", () => {
  it.each<[string, unknown, unknown]>([
    ["an answer without parts", { id: "m1", role: "assistant", at: "t" }, { id: "m1", role: "assistant", at: "t", parts: [], done: true }],
    ["an answer with a broken part", { id: "m2", role: "assistant", at: "t", parts: [{ type: "text", text: "hi" }, { type: "text" }, null, { type: "tool", id: "x" }], done: true }, { parts: [{ type: "text", text: "hi" }] }],
    ["a question without text", { id: "m3", role: "user" }, { id: "m3", role: "user", at: "", text: "", attachments: [] }],
    ["a question with a broken attachment", { id: "m4", role: "user", text: "q", at: "t", attachments: [{ name: "a.csv", kind: "sheet", size: 3 }, { size: 1 }] }, { attachments: [{ name: "a.csv", kind: "sheet", size: 3, thumb: null }] }],
  ])("reads %s", (_case, value, read) => {
    expect(readMessage(value)).toMatchObject(read as object);
  });

  it.each([["no id", { role: "user", text: "q" }], ["no role", { id: "m5", text: "q" }], ["not a record", "m6"]])("drops a message with %s", (_case, value) => {
    expect(readMessage(value)).toBeNull();
  });
});
