// The MongoDB object dialogs and the larger statement editor on the mock: a new index built from
// its form and shown in the indexes view, the name rules, a shell-syntax field the parser
// refuses, a statement run from the larger editor, and the forms' screens in both languages and
// themes at two window sizes.

import { join } from "node:path";
import { assert, foldAgentDrawer, openPage, shots, test } from "./lib.mjs";

async function openMongo(page) {
  await foldAgentDrawer(page);
  await page.locator('.sui-sidebar [data-conn-id="mongo-events-test"]').dblclick();
  await page.locator(".mg-card").first().waitFor();
}

const preview = (dialog) => dialog.locator(".mg-form-preview pre").innerText();

test("a MongoDB index is created from its form and listed; bad names and bad options keep the dialog open", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await openMongo(page);

  await page.locator('.obj[data-object="events"]').click({ button: "right" });
  await page.getByRole("menuitem", { name: "New index…" }).click();
  let dialog = page.getByRole("dialog");
  assert((await preview(dialog)) === "(fill in the required fields)", "nothing to run before the keys");
  await dialog.getByLabel("Keys").fill("{ a: 1 }");
  await dialog.getByLabel("TTL").fill("36.5");
  await dialog.getByText("Must be a whole number").waitFor();
  await dialog.getByLabel("TTL").fill("3600");
  assert((await preview(dialog)) === "db.events.createIndex({ a: 1 }, { expireAfterSeconds: 3600 })", "only the TTL option is written");
  await dialog.getByRole("button", { name: "Create" }).click();
  await page.locator('.mg-index[data-index="a_1"]').waitFor();
  assert((await page.locator(".mg-indexes-bar [role=radio]").first().innerText()) === "Indexes (2)", "the regular count follows");

  await page.locator(".db-crumb").click();
  await page.getByRole("menuitem", { name: "New database…" }).click();
  dialog = page.getByRole("dialog");
  await dialog.getByLabel("Database").fill("my.db");
  await dialog.getByLabel("First collection").fill("events");
  await dialog.getByText('A database name cannot contain / \\ . space " $ * < > : | ?').waitFor();
  assert(await dialog.getByRole("button", { name: "Create" }).isDisabled(), "Create stays off for a bad name");
  await dialog.getByRole("button", { name: "Cancel" }).click();

  await page.getByRole("button", { name: "New collection / view" }).click();
  await page.getByRole("menuitem", { name: "New collection…" }).click();
  dialog = page.getByRole("dialog");
  await dialog.getByLabel("Name").fill("fresh");
  await dialog.getByLabel("Options (optional)").fill("{ capped: }");
  await dialog.getByRole("button", { name: "Create" }).click();
  await dialog.locator(".sui-error").waitFor();
  assert(await dialog.isVisible(), "the dialog stays open with the parser's message");
  await dialog.getByLabel("Options (optional)").fill("");
  await dialog.getByRole("button", { name: "Create" }).click();
  await page.locator(".ob-name", { hasText: "fresh" }).waitFor();
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("a MongoDB statement is edited and run from the larger editor", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await openMongo(page);
  await page.getByRole("button", { name: "Statement", exact: true }).click();
  await page.getByRole("button", { name: "Edit in a larger editor" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("Edit statement").waitFor();
  assert((await dialog.locator(".cm-content").innerText()).includes("db.events.find({})"), "the larger editor starts with the statement");
  await dialog.getByRole("button", { name: "Run" }).click();
  await page.locator(".mg-bar2").getByText(/^Statement result · \d+ docs/).waitFor();
  assert(!(await dialog.isVisible()), "running closes the larger editor");
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

const overflowing = (page) =>
  page.evaluate(() => [document.documentElement, ...document.querySelectorAll("[role=dialog], [role=dialog] *")].filter((el) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== "auto" && getComputedStyle(el).overflowX !== "scroll").map((el) => el.className || el.tagName));

for (const [lang, theme, size] of [
  ["en", "light", { width: 1340, height: 880 }],
  ["zh", "dark", { width: 1340, height: 880 }],
  ["en", "dark", { width: 1024, height: 700 }],
  ["zh", "light", { width: 1024, height: 700 }],
]) {
  test(`the MongoDB validator and index forms (${lang}, ${theme}, ${size.width}x${size.height}) fit without overflow`, async ({ browser, url }) => {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=${lang}&theme=${theme}`, size);
    await openMongo(page);
    const label = (zh, en) => (lang === "zh" ? zh : en);
    await page.locator('.obj[data-object="events"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: label("验证器", "Validator") }).click();
    await page.getByRole("button", { name: label("设置验证器…", "Set a validator…") }).click();
    await page.locator(".mg-form-preview").waitFor();
    let wide = await overflowing(page);
    assert(wide.length === 0, `validator form overflowing: ${wide.join(", ")}`);
    await page.screenshot({ path: join(shots, `mongo-validator-form-${lang}-${theme}-${size.width}x${size.height}.png`) });
    await page.getByRole("dialog").getByRole("button", { name: label("取消", "Cancel") }).click();
    await page.locator(".ob-switch").getByRole("radio", { name: label("索引", "Indexes") }).click();
    await page.getByRole("button", { name: label("新建索引…", "New index…") }).click();
    await page.locator(".mg-form-preview").waitFor();
    wide = await overflowing(page);
    assert(wide.length === 0, `index form overflowing: ${wide.join(", ")}`);
    await page.screenshot({ path: join(shots, `mongo-index-form-${lang}-${theme}-${size.width}x${size.height}.png`) });
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  });
}
