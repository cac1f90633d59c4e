// The query screen as a newcomer meets it, in the smallest window and the usual one, in both
// languages and themes, with the Agent panel open: where the panel sits, a run's results, the
// object views and the first-run hint.

import { join } from "node:path";
import { assert, everyLook, openPage, queryScreenFaults, shots, test, waitTabs } from "./lib.mjs";

test("a small window folds the open Agent panel below the editor and keeps the run, its results and the object views whole", async ({ browser, url }) => {
  await everyLook(browser, url, async ({ page, width, height, theme, lang, where }) => {
    await page.locator(".agent .composer").waitFor();
    if (width < 1240) assert((await page.locator(".main.with-drawer .agent.drawer").count()) === 1, `${where}: the panel is a drawer`);
    else assert((await page.locator(".agent.drawer").count()) === 0, `${where}: the panel sits beside the work area`);

    const hint = page.locator(".res-wrap > .empty.slim");
    await hint.waitFor();
    assert((await hint.locator("> *").count()) === 1, `${where}: the run hint is one paragraph`);
    const keys = await hint.locator("kbd").evaluateAll((els) => els.map((el) => el.getBoundingClientRect().top));
    const first = await hint.locator("p").evaluate((p) => p.getBoundingClientRect().top);
    assert(keys.length === 2 && keys.every((top) => Math.abs(top - keys[0]) < 2 && top - first < 20), `${where}: the keys sit on the hint's first line`);

    await page.locator(".editor .cm-content").click();
    await page.keyboard.press("Control+Enter");
    await page.locator(".res-head .grid, .res-body .grid").first().waitFor();
    const problems = await queryScreenFaults(page);
    assert(problems.length === 0, `${where}: ${problems.join(", ")}`);
    // The toolbar's buttons keep their names when only their icons show.
    await page.getByRole("button", { name: lang === "zh" ? "重新运行" : "Run again" }).waitFor();
    await page.screenshot({ path: join(shots, `small-window-${width}x${height}-${theme}-${lang}.png`) });
  });
}, { webkit: true });

test("the editor split and the Agent panel's edge move from the keyboard, and dialogs are named by their titles", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`, { width: 1340, height: 880 });
  await waitTabs(page, 4);
  const split = page.getByRole("separator", { name: "Editor height" });
  const editor = page.locator(".editor.cm");
  const before = (await editor.boundingBox()).height;
  await split.focus();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  const after = (await editor.boundingBox()).height;
  assert(Math.round(after - before) === 32, `two steps down grow the editor by 32 px: ${before} → ${after}`);

  const panel = page.locator(".agent");
  const wide = (await panel.boundingBox()).width;
  await page.locator(".agent .resize-handle").focus();
  await page.keyboard.press("ArrowLeft");
  const wider = (await panel.boundingBox()).width;
  assert(Math.round(wider - wide) === 16, `one step left widens the panel by 16 px: ${wide} → ${wider}`);

  await page.getByRole("button", { name: /^Settings: the team/ }).first().click();
  const dialog = page.getByRole("dialog").first();
  await dialog.waitFor();
  const name = await dialog.evaluate((el) => document.getElementById(el.getAttribute("aria-labelledby") ?? "")?.textContent ?? "");
  assert(name.length > 0, "the settings dialog is named by its title");
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});
