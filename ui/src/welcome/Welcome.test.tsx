// @vitest-environment jsdom
// The welcome panel of a workspace without connections: who is offered to add one follows the
// connections tree's rule.
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import type { EnvNode, Tree } from "../state/types";
import { draw, page, useMockPage } from "../testing/mockPage";
import { Welcome } from "./Welcome";

useMockPage();

const env = (access: EnvNode["access"]): EnvNode => ({ id: `e-${access}`, name: access, access, connections: [], tunnels: [] });
const team = (envs: EnvNode[]): Tree => ({ workspace: { id: "t1", name: "Acme", kind: "team", isAdmin: false }, envs }) as Tree;

describe("welcome without connections", () => {
  it.each<[string, EnvNode[], string, boolean]>([
    ["a member with read access", [env("read")], "Nobody has shared a connection with you yet.", true],
    ["a member with write access", [env("write")], "Nobody has shared a connection with you yet.", true],
    ["a member without access", [env("none")], "You don't have access to any environment yet. Ask your team Admin.", false],
  ])("%s", async (_case, envs, text, offered) => {
    await draw(<Welcome tree={team(envs)} />);
    expect(page()).toContain(text);
    expect(page().includes("New connection…")).toBe(offered);
  });
});
