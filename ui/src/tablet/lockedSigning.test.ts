// Signing on a tablet waits for the app lock and signs nothing when the person turns it away.
// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { signAfterLock } from "./lockedSigning";
import { appLock } from "./tablet";

describe("signing after the app lock", () => {
  it("signs at once where there is no lock, then asks once the lock is in force", async () => {
    const sign = vi.fn(async () => "signed");
    expect(await signAfterLock("Share notes", sign)).toBe("signed");

    const answers: unknown[] = [undefined, { code: "canceled" }, undefined];
    const reasons: string[] = [];
    await appLock.init({
      status: async () => ({ supported: true, secureLockScreen: true, platform: "android" }),
      authenticate: async (reason) => {
        reasons.push(reason);
        const answer = answers.shift();
        if (answer) throw answer;
      },
    });
    expect(await signAfterLock("Share notes", sign)).toBeNull();
    expect(await signAfterLock("Share notes", sign)).toBe("signed");
    expect(reasons).toEqual(["Unlock Lanternix", "Share notes", "Share notes"]);
    expect(sign).toHaveBeenCalledTimes(2);
  });
});
