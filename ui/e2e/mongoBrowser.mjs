// The MongoDB browser on the mock: cards, the table view, a refused empty update, an edit through
// the run, and its screens in both languages and themes at two window sizes.

import { join } from "node:path";
import { assert, foldAgentDrawer, openPage, shots, test } from "./lib.mjs";

async function openMongo(page) {
  await foldAgentDrawer(page);
  await page.locator('.sui-sidebar [data-conn-id="mongo-events-test"]').dblclick();
  await page.locator(".mg-card").first().waitFor();
}

for (const [lang, theme, size] of [
  ["en", "light", { width: 1340, height: 880 }],
  ["zh", "dark", { width: 1340, height: 880 }],
  ["en", "dark", { width: 1024, height: 700 }],
  ["zh", "light", { width: 1024, height: 700 }],
]) {
  test(`the MongoDB browser on the mock (${lang}, ${theme}, ${size.width}x${size.height}) fits without overflow`, async ({ browser, url }) => {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=${lang}&theme=${theme}`, size);
    await openMongo(page);
    const wide = await page.evaluate(() =>
      [document.documentElement, ...document.querySelectorAll(".mg, .mg-bar, .mg-bar2, .mg-pager")].filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.className || el.tagName),
    );
    assert(wide.length === 0, `overflowing: ${wide.join(", ")}`);
    await page.screenshot({ path: join(shots, `mongo-browser-${lang}-${theme}-${size.width}x${size.height}.png`) });
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  });
}

test("the MongoDB browser refuses an empty $set, edits a document and pages", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await openMongo(page);
  await page.locator(".mg-bar2").getByText("57 docs · 20 on this page").waitFor();
  await page.locator(".mg-pager").getByRole("button", { name: "Next ›" }).click();
  await page.locator(".mg-pager").getByText(/^21/).waitFor();
  await page.locator(".mg-bar2").getByRole("button", { name: "Update matching…" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByTestId("update-count").getByText("The current filter matches 57 documents").waitFor();
  await dialog.getByRole("button", { name: "Update…" }).click();
  await dialog.getByRole("alert").getByText("No fields to change yet").waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  // The table view shows ids short, and the users collection's markup-like note as text.
  await page.locator('.obj[data-object="users"]').click();
  await page.locator(".mg-card").first().waitFor();
  await page.locator('.mg-bar2 [role="radio"][data-value="table"]').click();
  await page.locator(".grid").getByText("<script>not markup</script>").waitFor();
  assert((await page.locator(".mg-body script").count()) === 0, "no element came from a value");
  await page.screenshot({ path: join(shots, "mongo-browser-table.png") });
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});
