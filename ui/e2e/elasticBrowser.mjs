// The Elasticsearch browser on the mock: the side list and pattern menu, search with a filter
// chip, server values as text, and paging that stops at the 10,000-hit window.

import { join } from "node:path";
import { assert, foldAgentDrawer, openPage, shots, test } from "./lib.mjs";

async function openElastic(page) {
  await foldAgentDrawer(page);
  await page.locator('.sui-sidebar [data-conn-id="es-logs-test"]').dblclick();
  await page.locator(".es-count b").waitFor();
}

for (const [lang, theme, size] of [
  ["en", "light", { width: 1340, height: 880 }],
  ["zh", "dark", { width: 1024, height: 700 }],
]) {
  test(`the Elasticsearch browser on the mock (${lang}, ${theme}, ${size.width}x${size.height}) fits without overflow`, async ({ browser, url }) => {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=${lang}&theme=${theme}`, size);
    await openElastic(page);
    const wide = await page.evaluate(() =>
      [document.documentElement, ...document.querySelectorAll(".es, .es-bar, .es-count, .es-pager")].filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.className || el.tagName),
    );
    assert(wide.length === 0, `overflowing: ${wide.join(", ")}`);
    await page.screenshot({ path: join(shots, `elastic-browser-${lang}-${theme}-${size.width}x${size.height}.png`) });
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  });
}

test("the Elasticsearch browser pages up to the 10,000-hit window and filters by a chip", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`, { width: 1600, height: 900 });
  await openElastic(page);
  await page.locator(".es-count").getByText("25,000").waitFor();
  const pager = page.getByTestId("es-pager");
  await pager.getByRole("button", { name: "50 per page" }).click();
  await page.getByRole("menuitemradio", { name: "100 per page" }).click();
  const next = pager.getByRole("button", { name: "Next ›" });
  for (let i = 0; i < 99; i++) {
    await next.click();
    await pager.getByText(new RegExp(`^${(i + 1) * 100 + 1}–`)).waitFor();
  }
  await pager.getByText("9901–10000 / 25000 hits · 4 ms").waitFor();
  assert(await next.isDisabled(), "Next stops at the 10,000-hit window");
  assert((await next.getAttribute("title")) === "Past 10,000 hits, page with search_after in DSL", "the window is explained");
  // The users index holds markup-like text: shown as text.
  await page.locator(".es-pattern").click();
  await page.getByRole("menuitemradio", { name: "All indices (*)" }).click();
  await page.locator('.obj[data-object="users"]').click();
  await page.locator(".es-count").getByText("12").waitFor();
  await page.locator(".grid").getByText("<img src=x onerror=alert(1)>").waitFor();
  assert((await page.locator(".es-body img").count()) === 0, "no element came from a value");
  await page.getByRole("button", { name: "+ Add filter" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Field" }).click();
  await page.getByRole("option", { name: /^plan/ }).click();
  await dialog.getByRole("textbox").fill("pro");
  await dialog.getByRole("button", { name: "Add", exact: true }).click();
  await page.locator(".es-chip").getByText("plan = pro").waitFor();
  await page.locator(".es-count b").getByText("4", { exact: true }).waitFor();
  await page.screenshot({ path: join(shots, "elastic-browser-filtered.png") });
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("an Elasticsearch hit opens in the document dialog on a second click; a new document starts from the hits", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await openElastic(page);
  await page.locator(".es-count").getByRole("button", { name: "New document" }).click();
  let dialog = page.getByRole("dialog");
  await dialog.getByText("New document").first().waitFor();
  assert((await dialog.locator(".cm-content").innerText()).startsWith("{"), "a skeleton to fill in");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  // The two clicks of one double click: two separate clicks may land further apart than a double
  // click's interval on a busy machine.
  await page.locator(".es .gr").first().dblclick();
  dialog = page.getByRole("dialog");
  await dialog.getByText("Edit document").waitFor();
  assert((await dialog.innerText()).includes("Changes apply when you save"), "the edit's sub line");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});
