// The Truncated mark's words follow the workspace the result came from and the ways to the other
// rows that this person really has: the Query grid does not page.
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, type Lang } from "../i18n/lang";
import { appStore } from "../state/appStore";
import type { Tree } from "../state/types";
import { truncationTip } from "./truncationText";

const inWorkspace = (kind: "personal" | "team", name: string) =>
  appStore.set((s) => ({ ...s, tree: { workspace: { id: "w", name, kind }, envs: [] } as unknown as Tree }));

afterEach(() => setLanguage("en"));

describe("the truncation tooltip", () => {
  it.each<[Lang, "personal" | "team", boolean, number, string]>([
    ["en", "personal", true, 10000, "Over the max rows per query, so only the first 10,000 rows are shown. Export runs the statement again and writes every row, up to the export limit."],
    ["en", "team", true, 500, "Over Acme's max rows per query, so only the first 500 rows are shown. Export runs the statement again and writes every row, up to the export limit."],
    ["en", "team", false, 1, "Over Acme's max rows per query, so only the first row is shown. Narrow the query to see the other rows."],
    ["zh", "personal", false, 10000, "超过单次返回上限，只显示前 10,000 行。想看其余的行，请缩小查询范围。"],
    ["zh", "team", true, 500, "超过 Acme 的单次返回上限，只显示前 500 行。导出会重新运行语句，写出所有行（不超过导出上限）。"],
  ])("%s, %s workspace, export %s, %i rows", (lang, kind, canExport, shown, text) => {
    setLanguage(lang);
    inWorkspace(kind, kind === "team" ? "Acme" : "Personal");
    expect(truncationTip(shown, canExport)).toBe(text);
  });

});
