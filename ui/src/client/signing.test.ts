// Signing an approval on a tablet: only what the computer recorded for it is ever signed.
import { afterEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n/lang";
import { setRemoteConnection, type RemoteConnection } from "./remote";
import { sha256Hex, signApproval, type SignableApproval } from "./signing";

const STATEMENT = "UPDATE notes SET body = 'x' WHERE id = 1";

async function approval(): Promise<SignableApproval> {
  const base: SignableApproval = {
    id: "appr_1",
    statement: STATEMENT,
    expiresAt: 1_800_000_000_000,
    environment: { id: "env-prod" },
    sign: { kind: "lanternix.approval", id: "appr_1", extra: { env: "env-prod", expiresAt: 1_800_000_000_000, sqlHash: await sha256Hex(STATEMENT), connId: "c1", db: null } },
  };
  return base;
}

function connect() {
  const signDecision = vi.fn(async (d: unknown) => `signed:${JSON.stringify(d)}`);
  setRemoteConnection({ host: { id: "h", name: "Mac" }, request: vi.fn(), close: vi.fn(), signDecision } as unknown as RemoteConnection);
  return signDecision;
}

afterEach(() => setRemoteConnection(null));

describe("signApproval", () => {
  it("hashes the statement's UTF-8 bytes", async () => {
    expect(await sha256Hex("abc")).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    expect(await sha256Hex("é")).toBe("4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
  });

  it("signs the decision with the computer's record once everything matches", async () => {
    const sign = connect();
    const shown = await approval();
    expect(await signApproval(shown, "allow")).toMatch(/^signed:/);
    expect(sign).toHaveBeenCalledWith({ kind: "lanternix.approval", id: "appr_1", decision: "allow", extra: shown.sign!.extra });
  });

  it.each([
    ["another statement", (a: SignableApproval) => ({ ...a, statement: "DELETE FROM notes" }), "mismatch"],
    ["another environment", (a: SignableApproval) => ({ ...a, environment: { id: "env-test" } }), "mismatch"],
    ["another expiry", (a: SignableApproval) => ({ ...a, expiresAt: 1_800_000_000_001 }), "mismatch"],
    ["a record of another approval", (a: SignableApproval) => ({ ...a, sign: { ...a.sign!, id: "appr_2" } }), "mismatch"],
    ["no record from the computer", (a: SignableApproval) => ({ ...a, sign: null }), "unavailable"],
  ] as const)("refuses %s and signs nothing", async (_what, change, code) => {
    setLanguage("en");
    const sign = connect();
    await expect(signApproval(change(await approval()), "deny")).rejects.toMatchObject({ code });
    expect(sign).not.toHaveBeenCalled();
  });

  it("fails without a computer", async () => {
    await expect(signApproval(await approval(), "allow")).rejects.toMatchObject({ code: "remote_offline", message: "not connected to the computer" });
  });
});
