import { beforeEach, describe, expect, it } from "vitest";
import { forgetRecentLinks, handleAppLink, linkRoute, notificationLink, parseAppLink, takeLinkRoute } from "./appLinks";

describe("parseAppLink", () => {
  it.each([
    ["lanternix://approvals", { kind: "approvals" }],
    ["  lanternix://approvals/  ", { kind: "approvals" }],
    ["lanternix://approval/ap_1-x", { kind: "approval", id: "ap_1-x" }],
    ["lanternix://approval/a%2Db", { kind: "approval", id: "a-b" }],
    ["lanternix://auth?code=1", { kind: "auth", url: "lanternix://auth?code=1" }],
    [`lanternix://approval/${"a".repeat(64)}`, { kind: "approval", id: "a".repeat(64) }],
    [`lanternix://approval/${"a".repeat(65)}`, null],
    ["lanternix://approval/a/b", null],
    ["lanternix://approval/a%2Fb", null],
    ["lanternix://approval/", null],
    ["lanternix://approvals/x", null],
    ["https://approvals", null],
    ["not a url", null],
  ])("%s", (text, route) => {
    expect(parseAppLink(text)).toEqual(route);
  });
});

describe("handleAppLink", () => {
  beforeEach(() => {
    forgetRecentLinks();
    takeLinkRoute();
  });

  it("takes the same link once within 5 s and again after", () => {
    const seq = linkRoute.get().seq;
    expect(handleAppLink("lanternix://approval/a1", undefined, 1000)).toBe(true);
    expect(handleAppLink("lanternix://approval/a1", undefined, 4000)).toBe(true);
    expect(linkRoute.get().seq).toBe(seq + 1);
    expect(takeLinkRoute()).toEqual({ kind: "approval", id: "a1" });
    expect(takeLinkRoute()).toBeNull();
    expect(handleAppLink("lanternix://approval/a1", undefined, 6001)).toBe(true);
    expect(linkRoute.get().seq).toBe(seq + 2);
  });

  it("refuses other links and hands auth links over", () => {
    let auth = "";
    expect(handleAppLink("https://example.com", () => undefined, 0)).toBe(false);
    expect(handleAppLink("lanternix://auth?x=1", (url) => (auth = url), 0)).toBe(true);
    expect(auth).toBe("lanternix://auth?x=1");
  });

  it("builds notification links", () => {
    expect(notificationLink({ url: "lanternix://approvals" })).toBe("lanternix://approvals");
    expect(notificationLink({ kind: "lanternix.approval", id: "q" })).toBe("lanternix://approval/q");
    expect(notificationLink({ kind: "other" })).toBe("lanternix://approvals");
    expect(notificationLink(null)).toBeNull();
  });
});
