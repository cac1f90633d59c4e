// End-to-end tests of the agent on the mock: a streamed answer with tool rows, charts and a
// proposal card that hands its statement to the editor; stop; attachments by drop; the Ask
// screen with its session list; screenshots at both sizes, themes and languages.

import { join } from "node:path";
import { assert, everyLook, openPage, shots, test, waitTabs } from "./lib.mjs";

async function ask(page, text) {
  const box = page.locator(".agent .composer textarea");
  await box.click();
  await box.fill(text);
  await page.keyboard.press("Enter");
}

async function overflowOf(page, selectors) {
  return page.evaluate((sels) => {
    const out = [];
    const el = document.documentElement;
    if (el.scrollWidth > innerWidth || el.scrollHeight > innerHeight) out.push(`page ${el.scrollWidth}x${el.scrollHeight}`);
    for (const sel of sels)
      for (const node of document.querySelectorAll(sel)) {
        const r = node.getBoundingClientRect();
        const fixed = !node.closest(".thread");
        if (r.width && (r.right > innerWidth + 0.5 || (fixed && r.bottom > innerHeight + 0.5))) out.push(`${sel} ends at ${Math.round(r.right)}x${Math.round(r.bottom)}`);
        if (node.scrollWidth > node.clientWidth + 1 && getComputedStyle(node).overflowX === "visible") out.push(`${sel} overflows sideways`);
      }
    return out;
  }, selectors);
}

test("the agent panel streams an answer whose proposal goes into the editor", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`, { width: 1500, height: 900 });
  await waitTabs(page, 4);
  await ask(page, "orders per day");
  await page.locator(".agent .steps .tool-row").first().waitFor();
  await page.locator(".agent .proposal").waitFor({ timeout: 15000 });
  await page.locator(".agent .composer-send").waitFor();
  assert((await page.locator(".agent .msg.assistant").count()) === 1, "one answer");
  const md = await page.locator(".agent .md-table").count();
  assert(md >= 1, "the answer's table is drawn");
  const literal = await page.locator(".agent .msg.assistant").innerText();
  assert(literal.includes("[docs](https://example.com)") && literal.includes("<b>tags</b>"), "link and HTML stay literal");
  assert((await page.locator(".agent .msg.assistant a, .agent .msg.assistant b").count()) === 0, "no link or tag element from the answer");
  await page.getByRole("button", { name: "Insert into editor" }).click();
  await page.getByRole("button", { name: "In editor" }).waitFor();
  assert((await page.locator(".editor .cm-content").innerText()).includes("GROUP BY day"), "the statement is in the editor");
  await page.locator(".agent .steps-head").first().click();
  await page.locator(".agent .tool-line").nth(1).click();
  await page.locator(".agent .tool-detail table").waitFor();
  await page.screenshot({ path: join(shots, "agent-answer.png") });

  await ask(page, "draw a chart of orders");
  // The Agent button carries the busy mark while the turn runs: both are looked for in the same
  // frame, as a turn on the mock may end before a second look.
  await page.waitForFunction(() => document.querySelector(".agent .composer-stop") && document.querySelector(".sui-iconbtn[data-busy]"));
  await page.locator(".agent .widget-card svg[role=img]").first().waitFor({ timeout: 15000 });
  await page.locator(".agent .viz-more").waitFor();
  assert((await page.locator(".agent .viz-more").innerText()) === "15 more in the table view", "hbar cut at 30");
  await page.locator(".agent .composer-send").waitFor();
  assert((await page.locator(".sui-iconbtn[data-busy]").count()) === 0, "no busy mark after the turn");
  await page.screenshot({ path: join(shots, "agent-charts.png") });
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("stopping a turn leaves an idle panel", async ({ browser, url }) => {
  // A minute between the mock's streamed events keeps the turn running until Stop is pressed: a
  // turn that ended first would turn the Stop button back into a disabled Send under the click.
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en&agentstep=60000`);
  await waitTabs(page, 4);
  await ask(page, "hello again");
  await page.locator(".agent .composer-stop").click();
  await page.locator(".agent .composer-send").waitFor();
  assert((await page.locator(".agent .typing").count()) === 0, "idle after stop");
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("events before the send reply leave one answer and an idle panel", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await waitTabs(page, 4);
  await ask(page, "early answer");
  await page.locator(".agent .proposal").waitFor();
  await page.locator(".agent .composer-send").waitFor();
  assert((await page.locator(".agent .msg.assistant").count()) === 1, "one answer");
  assert((await page.locator(".agent .typing").count()) === 0, "no typing dots");
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("twelve dropped files give ten chips and a warning", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await waitTabs(page, 4);
  const transfer = await page.evaluateHandle(() => {
    const dt = new DataTransfer();
    for (let i = 0; i < 12; i++) dt.items.add(new File([`a,b\n${i},2\n`], `rows-${i}.csv`, { type: "text/csv" }));
    return dt;
  });
  await page.dispatchEvent(".agent .composer", "dragover", { dataTransfer: transfer });
  await page.dispatchEvent(".agent .composer", "drop", { dataTransfer: transfer });
  await page.getByText("At most 10 attachments per message").waitFor();
  await page.waitForFunction(() => document.querySelectorAll(".agent .composer .att-chip").length === 10);
  await page.screenshot({ path: join(shots, "agent-attachments.png") });
  await page.locator(".agent .att-remove").first().click();
  await page.waitForFunction(() => document.querySelectorAll(".agent .composer .att-chip").length === 9);
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("the Ask screen lists a new session after its first answer", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`, { width: 1400, height: 880 });
  await waitTabs(page, 4);
  await page.getByRole("button", { name: /^Agent: ask your data/ }).first().click();
  await page.locator(".ask-hero").waitFor();
  await page.locator(".ask-hero textarea").fill("Which tables are the largest? draw a chart");
  await page.keyboard.press("Enter");
  await page.locator(".ask-thread .widget-card").first().waitFor({ timeout: 15000 });
  await page.locator(".ask-row .ask-row-title").first().waitFor({ timeout: 15000 });
  await page.locator(".ask-composer .composer-send").waitFor();
  await page.screenshot({ path: join(shots, "ask-screen.png") });
  await page.reload();
  await waitTabs(page, 4).catch(() => undefined);
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("the agent screens fit both sizes, themes and languages", async ({ browser, url }) => {
  await everyLook(browser, url, async ({ page, width, height, theme, lang, where }) => {
    const opened = await page.locator(".agent .composer textarea").count();
    if (!opened) await page.locator(".agent-handle").click();
    await ask(page, lang === "zh" ? "画个图 chart" : "draw a chart");
    await page.locator(".agent .widget-card").first().waitFor({ timeout: 15000 });
    await page.locator(".agent .composer-send").waitFor({ timeout: 15000 });
    const out = await overflowOf(page, [".agent", ".agent-head", ".composer", ".widget-card", ".proposal", ".steps"]);
    assert(out.length === 0, `${where}: ${out.join(", ")}`);
    await page.screenshot({ path: join(shots, `agent-${width}x${height}-${theme}-${lang}.png`) });
    await page.locator(".sui-sidebar-actions button, .sui-rail button[aria-pressed]").first().click();
    await page.locator(".ask-hero, .ask-thread").first().waitFor();
    const askOut = await overflowOf(page, [".ask", ".ask-side", ".ask-hero", ".composer", ".ask-row"]);
    assert(askOut.length === 0, `Ask ${where}: ${askOut.join(", ")}`);
    await page.screenshot({ path: join(shots, `ask-${width}x${height}-${theme}-${lang}.png`) });
  });
});

test("model settings: endpoints are tested before they can be picked; accounts sign in through the terminal", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`, { width: 1340, height: 880 });
  await page.locator(".agent .model-btn").waitFor();
  await page.locator(".agent .model-btn").click();
  await page.getByRole("menuitemradio", { name: /Company gateway/ }).waitFor();
  await page.screenshot({ path: join(shots, "agent-model-menu.png") });
  await page.keyboard.press("Escape");
  await page.evaluate(() => document.querySelector(".agent .model-btn")?.blur());
  await page.getByRole("button", { name: /^Settings/ }).first().click();
  await page.getByText("Models", { exact: true }).first().click();
  await page.getByText("Staging endpoint").waitFor();
  assert(await page.locator('input[name="custom-model"]').nth(1).isDisabled(), "an untested endpoint cannot be picked");
  await page.getByRole("button", { name: "Add endpoint… (Base URL + API key + model name)" }).click();
  await page.getByRole("button", { name: "DeepSeek", exact: true }).click();
  await page.locator(".sui-dialog input.sui-mono").first().fill("https://gw.example/anthropic///");
  await page.locator(".sui-dialog input.sui-mono").nth(1).fill("claude-sonnet-5-5");
  await page.screenshot({ path: join(shots, "settings-endpoint-dialog.png") });
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Saved endpoint DeepSeek. It can be selected once it passes a test").waitFor();
  await page.getByText("gw.example/anthropic · Model claude-sonnet-5-5").waitFor();
  await page.screenshot({ path: join(shots, "settings-models.png") });
  await page.getByText("Claude accounts").first().click();
  await page.getByRole("button", { name: "All spaces" }).click();
  await page.getByText("Side project").first().waitFor();
  await page.getByRole("button", { name: "Add Claude account…" }).first().click();
  await page.locator(".sui-dialog input").first().fill("Night shift");
  await page.getByRole("button", { name: "Add and sign in" }).click();
  await page.getByText(/with Claude Code's own sign-in in the terminal that just opened/).waitFor();
  await page.screenshot({ path: join(shots, "settings-claude-add.png") });
  await page.getByRole("button", { name: "Stop waiting" }).last().click();
  await page.getByText(/is added, not signed in yet/).waitFor();
  await page.getByRole("button", { name: "Done" }).click();
  await page.getByText("Night shift").first().waitFor();
  await page.screenshot({ path: join(shots, "settings-claude.png") });
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});
