// The window as a newcomer first meets it, in both sizes, themes and languages: the results head
// keeps its figures whole, the drawer leaves the grid its rows and the composer its bar, the
// folded Agent handle is a narrow strip, every primary button's text is readable, and what the
// settings cards hold keeps clear of their edges.

import { join } from "node:path";
import { assert, everyLook, openPage, shots, test, typeStatement, waitLoaded, waitTabs } from "./lib.mjs";

/** Elements of `selector` whose text does not fit their box. */
function cutTexts(page, selector) {
  return page.locator(selector).evaluateAll((els) => els.filter((el) => el.scrollWidth > el.clientWidth + 0.5).map((el) => `"${el.textContent}" (${el.scrollWidth} > ${el.clientWidth} px)`));
}

test("the results head keeps its figures whole, the drawer leaves six grid rows and the composer its bar, and the folded handle is a strip", async ({ browser, url }) => {
  await everyLook(browser, url, async ({ page, width, lang, where }) => {
    await page.locator(".agent .composer").waitFor();
    await typeStatement(page, "SELECT generate_series(1,20000)");
    await page.keyboard.press("Control+Enter");
    const limit = lang === "zh" ? "已自动加 LIMIT 500" : "Auto LIMIT 500";
    await page.locator(".res-head .res-tag").getByText(limit).waitFor();
    await page.locator(".res-head .res-count").getByText(lang === "zh" ? "500 行" : "500 rows").waitFor();
    if (lang === "zh") assert(!(await page.locator(".runbar").innerText()).includes("Explain"), `${where}: the run bar is all in Chinese`);
    const cut = await cutTexts(page, ".res-head .res-tag, .res-head .res-tag .sui-pill, .res-head .res-count");
    assert(cut.length === 0, `${where}: the head cuts ${cut.join(", ")}`);
    const head = await resultsHeadFaults(page);
    assert(head.length === 0, `${where}: ${head.join(", ")}`);

    const fit = await page.evaluate(() => {
      // Whole rows inside the grid's own area, above its horizontal scroll bar.
      const grid = document.querySelector(".res-body .grid");
      const top = grid.getBoundingClientRect().top;
      const rows = [...grid.querySelectorAll(".grid-body .gr")].filter((row) => {
        const box = row.getBoundingClientRect();
        return box.top >= top - 0.5 && box.bottom <= top + grid.clientHeight + 0.5 && box.height > 0;
      }).length;
      const composer = document.querySelector(".agent .composer");
      const inside = (el) => {
        const box = el.getBoundingClientRect();
        const outer = composer.getBoundingClientRect();
        return box.height > 0 && box.top >= outer.top - 0.5 && box.bottom <= outer.bottom + 0.5;
      };
      const bar = composer.querySelector(".composer-bar");
      return { rows, bar: inside(bar), attach: inside(bar.querySelector("button")), scrolls: composer.scrollHeight > composer.clientHeight + 1 };
    });
    if (width < 1240) assert(fit.rows >= 6, `${where}: with the drawer open the grid shows ${fit.rows} whole rows`);
    assert(fit.bar && fit.attach && !fit.scrolls, `${where}: the composer's bar and attach button show whole: ${JSON.stringify(fit)}`);
    await page.screenshot({ path: join(shots, `window-fit-${where.replaceAll(" ", "-")}.png`) });

    await page.locator(".agent-head .agent-hide").click();
    const handle = page.locator(".agent-handle");
    await handle.waitFor();
    const strip = await handle.boundingBox();
    assert(strip.width < 40 && strip.height > strip.width, `${where}: the folded handle is ${Math.round(strip.width)}×${Math.round(strip.height)} px`);
    await handle.click();
    await page.locator(".agent .composer").waitFor();
  });
}, { webkit: true });

test("in the smallest window folding the drawer gives its room to the results, and its composer keeps the bar in sight under a microphone notice", async ({ browser, url }) => {
  for (const lang of ["en", "zh"]) {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&speech&lang=${lang}`, { width: 1024, height: 700 });
    // The microphone refused, as a system that has not allowed it answers: the longest notice.
    await page.evaluate(() => (navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("denied", "NotAllowedError"))));
    await waitTabs(page, 4);
    await page.locator(".obj", { hasText: "orders" }).waitFor();
    await page.locator(".editor .cm-content").click();
    await page.keyboard.press("Control+Enter");
    await page.locator(".res-body .grid").waitFor();
    const heights = () => page.evaluate(() => ({ editor: Math.round(document.querySelector(".editor").getBoundingClientRect().height), results: Math.round(document.querySelector(".res-wrap").getBoundingClientRect().height) }));
    const open = await heights();
    await page.locator(".agent-head .agent-hide").click();
    await page.locator(".agent-handle").waitFor();
    const folded = await heights();
    assert(folded.editor === open.editor && folded.results > open.results, `${lang}: folding the drawer went from ${JSON.stringify(open)} to ${JSON.stringify(folded)}`);
    await page.locator(".agent-handle").click();
    await page.locator(".agent .composer").waitFor();
    await page.locator(".agent .lanx-mic").click();
    await page.locator(".agent .dictation-notice.problem").waitFor();
    const fit = await page.evaluate(() => {
      const composer = document.querySelector(".agent .composer");
      const outer = composer.getBoundingClientRect();
      const bar = composer.querySelector(".composer-bar").getBoundingClientRect();
      return { notice: document.querySelector(".agent .dictation-notice").textContent, bar: bar.top >= outer.top - 0.5 && bar.bottom <= outer.bottom + 0.5, scrolls: composer.scrollHeight > composer.clientHeight + 1 };
    });
    assert(fit.bar && !fit.scrolls, `${lang}: under the notice the composer ${JSON.stringify(fit)}`);
    await page.screenshot({ path: join(shots, `drawer-microphone-notice-${lang}.png`) });
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
}, { webkit: true });

/**
 * What spoils the results head: a control or figure outside the results pane or cut inside its
 * own box, two of them drawn over each other, the time shown in part, or the chosen result tab
 * out of sight. Nothing when all is well.
 */
function resultsHeadFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const pane = document.querySelector(".res-wrap").getBoundingClientRect();
    const name = (el) => `"${el.textContent.trim() || el.getAttribute("aria-label")}"`;
    const results = document.querySelector(".res-head [role=radiogroup]");
    const shown = [...document.querySelectorAll(".res-head button, .res-head .res-count, .res-head .res-tag")].filter((el) => el.getClientRects().length && (!results?.contains(el) || el.getAttribute("aria-checked") === "true"));
    const boxes = shown.map((el) => ({ el, box: el.getBoundingClientRect() }));
    for (const { el, box } of boxes) {
      if (box.left < pane.left - 0.5 || box.right > pane.right + 0.5) faults.push(`${name(el)} reaches past the pane (${Math.round(box.left)}–${Math.round(box.right)} of ${Math.round(pane.left)}–${Math.round(pane.right)})`);
      if (el.scrollWidth > el.clientWidth + 0.5) faults.push(`${name(el)} is cut (${el.scrollWidth} > ${el.clientWidth} px)`);
    }
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const [a, b] = [boxes[i].box, boxes[j].box];
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) faults.push(`${name(boxes[i].el)} and ${name(boxes[j].el)} overlap`);
      }
    const meta = document.querySelector(".res-head .res-meta").getBoundingClientRect();
    for (const time of document.querySelectorAll(".res-head .res-time")) {
      const box = time.getBoundingClientRect();
      const inside = box.left >= meta.left - 0.5 && box.right <= meta.right + 0.5 && box.top >= meta.top - 0.5 && box.bottom <= meta.bottom + 0.5;
      const apart = box.left >= meta.right - 0.5 || box.top >= meta.bottom - 0.5;
      if (!inside && !apart) faults.push(`the time ${name(time)} shows in part`);
    }
    // The tabs' own row may scroll: the chosen one shows whole inside it.
    const row = results?.parentElement.getBoundingClientRect();
    const chosen = results?.querySelector("[aria-checked=true]").getBoundingClientRect();
    if (row && (chosen.left < row.left - 0.5 || chosen.right > row.right + 0.5)) faults.push("the chosen result tab is out of sight");
    return faults;
  });
}

test("with two and five result sets and the AI Editor open the results head keeps every control, the count and the chosen tab whole in the pane, and the tabs' menu reaches every result", async ({ browser, url }) => {
  await everyLook(browser, url, async ({ page, lang, where: look }) => {
    await page.locator(".agent .composer").waitFor();
    for (const sets of [2, 5]) {
      const where = `${look} ${sets} results`;
      await typeStatement(page, Array.from({ length: sets }, (_, i) => `SELECT generate_series(1,${20000 + i})`).join(";\n"));
      await page.keyboard.press("Control+Enter");
      const group = `.res-head [role=radiogroup][aria-label="${lang === "zh" ? "结果" : "Results"}"]`;
      await page.waitForFunction(([sel, n]) => document.querySelectorAll(`${sel} [role=radio]`).length === n, [group, sets]);
      await page.locator(".res-head .res-tag").getByText(lang === "zh" ? "已自动加 LIMIT 500" : "Auto LIMIT 500").waitFor();
      const faults = await resultsHeadFaults(page);
      assert(faults.length === 0, `${where}: ${faults.join(", ")}`);
      for (const control of [lang === "zh" ? "导出" : "Export", "JSON"]) assert(await page.getByRole(control === "JSON" ? "radio" : "button", { name: control, exact: true }).isVisible(), `${where}: ${control} shows`);
      await page.screenshot({ path: join(shots, `results-head-${sets}-${look.replaceAll(" ", "-")}.png`) });

      // The last result, reached through the tabs' menu when they are folded, else by its tab.
      const last = lang === "zh" ? `结果 ${sets}` : `Result ${sets}`;
      const more = page.locator(".res-head .sui-seg-more");
      if (await more.count()) {
        await more.click();
        const items = page.locator(".sui-menu [role=menuitemradio]");
        assert((await items.count()) === sets, `${where}: the tabs' menu lists ${await items.count()} results`);
        await page.locator(".sui-menu [role=menuitemradio]", { hasText: last }).click();
      } else await page.locator(group).getByRole("radio", { name: last }).click();
      await page.waitForFunction(([sel, text]) => document.querySelector(`${sel} [aria-checked=true]`)?.textContent === text, [group, last]);
      const after = await resultsHeadFaults(page);
      assert(after.length === 0, `${where}, on the last result: ${after.join(", ")}`);
    }
  });
}, { webkit: true });

test("the object's view switch keeps one row when a widened AI Editor leaves it too little room, and its menu reaches every view", async ({ browser, url }) => {
  for (const lang of ["en", "zh"]) {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=${lang}`, { width: 1340, height: 880 });
    await waitTabs(page, 4);
    await page.locator(".agent .resize-handle").focus();
    // Step by step until the object's area is narrower than every view side by side.
    for (let step = 0; !(await page.locator(".ob-switch .sui-seg-more").count()); step++) {
      assert(step < 30, `${lang}: the switch never runs short of room`);
      await page.keyboard.press("ArrowLeft");
    }
    const views = lang === "zh" ? ["查询", "数据", "列", "索引", "定义", "触发器"] : ["Query", "Data", "Columns", "Indexes", "Definition", "Triggers"];
    const row = () =>
      page.evaluate(() => {
        const head = document.querySelector(".ob-head").getBoundingClientRect();
        const buttons = [...document.querySelectorAll(".ob-switch [role=radio]")].map((el) => ({ text: el.textContent, box: el.getBoundingClientRect() }));
        const chosen = document.querySelector(".ob-switch [aria-checked=true]").getBoundingClientRect();
        const room = document.querySelector(".ob-switch [role=radiogroup]").parentElement.getBoundingClientRect();
        return {
          rows: new Set(buttons.map((b) => Math.round(b.box.top))).size,
          inHead: [...document.querySelectorAll(".ob-switch")].every((el) => el.getBoundingClientRect().right <= head.right + 0.5),
          chosenWhole: chosen.left >= room.left - 0.5 && chosen.right <= room.right + 0.5,
        };
      });
    const where = `${lang}, AI Editor widened`;
    const before = await row();
    assert(before.rows === 1 && before.inHead && before.chosenWhole, `${where}: the switch ${JSON.stringify(before)}`);
    await page.locator(".ob-switch .sui-seg-more").click();
    const listed = await page.locator(".sui-menu [role=menuitemradio]").evaluateAll((els) => els.map((el) => el.textContent));
    assert(JSON.stringify(listed) === JSON.stringify(views), `${where}: the menu lists ${listed.join(", ")}`);
    await page.locator(".sui-menu [role=menuitemradio]", { hasText: views[5] }).click();
    await page.waitForFunction((text) => document.querySelector(".ob-switch [aria-checked=true]")?.textContent === text, views[5]);
    const after = await row();
    assert(after.rows === 1 && after.inHead && after.chosenWhole, `${where}, on ${views[5]}: the switch ${JSON.stringify(after)}`);
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
}, { webkit: true });

/** The colour drawn at a point of the page's viewport, from a screenshot, as [r, g, b]. */
async function pixelAt(page, x, y) {
  const png = (await page.screenshot()).toString("base64");
  return page.evaluate(
    async ([data, px, py]) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = Object.assign(document.createElement("canvas"), { width: image.width, height: image.height });
      const pen = canvas.getContext("2d");
      pen.drawImage(image, 0, 0);
      const scale = image.width / innerWidth;
      return [...pen.getImageData(Math.round(px * scale), Math.round(py * scale), 1, 1).data.slice(0, 3)];
    },
    [png, x, y],
  );
}

test("in the dark theme the corner where a grid's two scroll bars meet is dark", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en&theme=dark`, { width: 1340, height: 880 });
  await waitTabs(page, 4);
  await typeStatement(page, "SELECT * FROM orders");
  await page.keyboard.press("Control+Enter");
  const grid = page.locator(".res-body .grid");
  await grid.waitFor();
  const corner = await grid.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const [bar, base] = [el.offsetWidth - el.clientWidth, el.offsetHeight - el.clientHeight];
    return { bar, base, both: el.scrollWidth > el.clientWidth && el.scrollHeight > el.clientHeight, x: box.right - bar / 2, y: box.bottom - base / 2 };
  });
  assert(corner.both && corner.bar > 0 && corner.base > 0, `the grid scrolls both ways with bars drawn: ${JSON.stringify(corner)}`);
  const colour = await pixelAt(page, corner.x, corner.y);
  assert(colour.every((channel) => channel < 96), `the corner is drawn rgb(${colour.join(", ")})`);
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
}, { webkit: true, chromium: false });

/** The contrast of two colours given as [r, g, b], the larger first. */
function contrast(one, other) {
  const luminance = ([r, g, b]) => {
    const linear = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const [a, b] = [luminance(one), luminance(other)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

test("a danger button's white text is readable in both themes, its face read from the screen", async ({ browser, url }) => {
  for (const theme of ["light", "dark"]) {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&theme=${theme}&lang=en`, { width: 1340, height: 880 });
    await waitTabs(page, 4);
    await page.evaluate(() => document.head.append(Object.assign(document.createElement("style"), { textContent: "* { transition: none !important; }" })));
    await typeStatement(page, "DELETE FROM orders WHERE id = 1001");
    await page.keyboard.press("Control+Enter");
    const run = page.locator(".write-confirm").getByRole("button", { name: "Run", exact: true });
    await run.waitFor();
    await page.mouse.move(0, 0);
    // A point of the face left of the text, clear of the rounded corners.
    const point = await run.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return { x: box.left + 4, y: box.top + box.height / 2, text: getComputedStyle(el).color };
    });
    const face = await pixelAt(page, point.x, point.y);
    const text = (point.text.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number);
    const ratio = contrast(text, face);
    assert(ratio >= 4.5, `${theme}: Run is ${point.text} on rgb(${face.join(", ")}): ${ratio.toFixed(2)}:1`);
    await page.screenshot({ path: join(shots, `danger-button-${theme}.png`) });
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
}, { webkit: true });

test("Escape closes the tree's context menus and gives the focus back", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`, { width: 1340, height: 880 });
  await waitTabs(page, 4);
  // [what, its selector, whether a press gives it the focus]
  const rows = [
    ["environment", '.sui-sidebar [data-env-id="env-prod"] .item.env', true],
    ["connection", ".sui-sidebar [data-conn-id=mysql-main-test]", true],
    ["tab bar's tab", ".tab.on", false],
  ];
  const open = [];
  const lost = [];
  for (const [what, selector, focusable] of rows) {
    await page.locator(selector).first().click({ button: "right" });
    const menu = page.locator(".sui-context [role=menu]");
    await menu.waitFor();
    await page.keyboard.press("Escape");
    if (await menu.count()) {
      open.push(what);
      await page.mouse.click(5, 870);
      await menu.waitFor({ state: "detached" });
    } else if (focusable && !(await page.evaluate((sel) => Boolean(document.activeElement?.closest(sel)), selector))) lost.push(what);
  }
  assert(open.length === 0, `Escape left open the menu of the ${open.join(", ")}`);
  assert(lost.length === 0, `after Escape the focus left the ${lost.join(", ")}`);
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
}, { webkit: true });

test("a toast keeps clear of the status line", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`, { width: 1340, height: 880 });
  await waitTabs(page, 4);
  await page.locator(".editor .cm-content").click();
  await page.keyboard.press("Control+Enter");
  await page.locator(".res-head .res-export").click();
  await page.getByRole("menuitem", { name: "Copy as TSV" }).click();
  await page.locator(".sui-toast").waitFor();
  const [toasts, status] = await Promise.all([page.locator(".sui-toasts").boundingBox(), page.locator(".status").boundingBox()]);
  assert(toasts.y + toasts.height <= status.y - 8, `the toasts end at ${Math.round(toasts.y + toasts.height)} px, the status line starts at ${Math.round(status.y)} px`);
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
}, { webkit: true });

test("the new-environment sheet keeps its place and its Create button while what it shows changes under the pointer", async ({ browser, url }) => {
  for (const viewport of [{ width: 1340, height: 880 }, { width: 1024, height: 700 }]) {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`, viewport);
    await waitTabs(page, 4);
    await page.getByRole("button", { name: "New environment…" }).click();
    const sheet = page.getByRole("dialog");
    await sheet.waitFor();
    const create = sheet.getByRole("button", { name: "Create" });
    // A body that starts to scroll may draw its scroll bar inside (WebKitGTK): what is right-aligned
    // then gives way by that bar's width, and nothing else moves.
    const place = async (control) => {
      const [frame, box, button, inner] = await Promise.all([sheet.boundingBox(), control.boundingBox(), create.boundingBox(), sheet.locator(".sui-dialog-b").evaluate((el) => el.clientWidth)]);
      return { top: Math.round(frame.y), control: [Math.round(box.x - inner), Math.round(box.y)].join(","), create: Math.round(button.y) };
    };
    // Protection brings a note (and may move Create down); then each policy, the note going with
    // the first, moves nothing.
    const note = sheet.getByText("Protected environments default to Schema only");
    const policy = (value) => sheet.locator(`[role=radio][data-value="${value}"]`);
    for (const [control, noted, createMay] of [
      [sheet.getByRole("switch", { name: "Protected" }), true, true],
      [policy("full"), false, false],
      [policy("off"), false, false],
      [policy("schema"), false, false],
      [policy("full"), false, false],
    ]) {
      const before = await place(control);
      await control.click();
      await note.waitFor({ state: noted ? "visible" : "detached" });
      const after = await place(control);
      if (createMay) after.create = before.create;
      assert(JSON.stringify(after) === JSON.stringify(before), `${viewport.width}: the sheet moved from ${JSON.stringify(before)} to ${JSON.stringify(after)}`);
    }
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
}, { webkit: true });

test("the new-connection sheet keeps the pressed Test button in place when its answer comes", async ({ browser, url }) => {
  for (const viewport of [{ width: 1340, height: 880 }, { width: 1920, height: 1200 }]) {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&personal&lang=en`, viewport);
    await page.locator('.sui-sidebar [data-env-id="env-local"] .item.env').click({ button: "right" });
    await page.getByRole("menuitem", { name: /^New connection/ }).click();
    const sheet = page.locator(".conn-sheet");
    await sheet.getByRole("textbox", { name: "Name", exact: true }).fill("shop-local");
    // A self-signed certificate's answer brings the longest block: its fingerprint to confirm.
    await sheet.getByRole("textbox", { name: "Host", exact: true }).fill("selfsigned.example");
    await sheet.getByRole("textbox", { name: "Read-only user name" }).fill("app_ro");
    const test = sheet.locator(".account").first().getByRole("button", { name: "Test", exact: true });
    await test.evaluate((el) => el.scrollIntoView({ block: "nearest" }));
    const where = async () => [await sheet.boundingBox(), await test.boundingBox()].map((box) => Math.round(box.y)).join(",");
    const before = await where();
    await test.click();
    await sheet.locator(".foot-line").getByText("Self-signed certificate: confirm the fingerprint").waitFor();
    const after = await where();
    assert(after === before, `${viewport.width}×${viewport.height}: the sheet and its Test button moved from ${before} to ${after}`);
    await page.screenshot({ path: join(shots, `connection-test-answered-${viewport.width}.png`) });
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
}, { webkit: true });

test("without Claude Code the AI Editor's bar keeps the reason and the way to Settings in sight", async ({ browser, url }) => {
  await everyLook(
    browser,
    url,
    async ({ page, lang, where }) => {
      const link = page.locator(".agent .composer .model-warn .link-btn");
      await link.getByText(lang === "zh" ? "去设置" : "Open Settings").waitFor();
      const fit = await page.evaluate(() => {
        const composer = document.querySelector(".agent .composer");
        const outer = composer.getBoundingClientRect();
        const warn = composer.querySelector(".model-warn");
        const whole = (el) => {
          const box = el.getBoundingClientRect();
          return box.height > 0 && box.top >= outer.top - 0.5 && box.bottom <= outer.bottom + 0.5;
        };
        return { reason: warn.textContent, warning: whole(warn), link: whole(warn.querySelector(".link-btn")), scrolls: composer.scrollHeight > composer.clientHeight + 1 };
      });
      assert(fit.warning && fit.link && !fit.scrolls, `${where}: ${JSON.stringify(fit)}`);
    },
    "&nocli",
  );
}, { webkit: true });

test("tooltips stay inside the window, give way to the menu their button opens, and leave the title as it was", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`, { width: 1024, height: 700 });
  await waitTabs(page, 4);
  await typeStatement(page, "SELECT generate_series(1,20000)");
  await page.keyboard.press("Control+Enter");
  const tag = page.locator(".res-head .res-tag").last();
  await tag.getByText("Auto LIMIT 500").waitFor();
  const title = "Settings → You → Queries: a SELECT without LIMIT gets one added";
  const tip = page.locator(".sui-tooltip");

  const rest = async (target) => {
    const at = await target.boundingBox();
    await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
  };
  await rest(tag);
  await tip.getByText(title).waitFor();
  const [box, anchor] = [await tip.boundingBox(), await tag.boundingBox()];
  assert(box.x >= 8 && box.y >= 8 && box.x + box.width <= 1024 - 8 && box.y + box.height <= 700 - 8, `the tooltip at ${JSON.stringify(box)} keeps inside the window`);
  assert(box.y >= anchor.y + anchor.height || box.y + box.height <= anchor.y, "the tooltip leaves its element in sight");

  const exportButton = page.getByRole("button", { name: "Export" });
  await rest(exportButton);
  await tip.getByText("Export").waitFor();
  await exportButton.click();
  await page.getByRole("menuitem", { name: "Export CSV" }).waitFor();
  assert((await tip.count()) === 0, "the tooltip goes when the menu opens");
  // Nor may the window draw its own over the menu: under the pointer is either the menu or the
  // button, whose title then stays aside.
  const at = await exportButton.boundingBox();
  const under = await page.evaluate(([x, y]) => {
    const el = document.elementFromPoint(x, y);
    const button = el?.closest(".res-export");
    return button ? `the button, titled ${button.getAttribute("title")}` : el?.closest(".sui-menu") ? "the menu" : el?.className;
  }, [at.x + at.width / 2, at.y + at.height / 2]);
  assert(under === "the menu" || under === "the button, titled null", `under the pointer with the menu open: ${under}`);
  await page.keyboard.press("Escape");

  await page.mouse.move(4, 4);
  const titles = await page.evaluate(() => [...document.querySelectorAll(".res-head [title]")].map((el) => el.getAttribute("title")));
  assert(titles.includes(title) && titles.includes("Export"), `the titles are back: ${titles.join(" | ")}`);
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
}, { webkit: true });

/** The primary buttons drawn now whose text is under 4.5:1 against their face, from computed colours. */
function weakPrimaryButtons(page) {
  return page.evaluate(() => {
    const channels = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const luminance = ([r, g, b]) => {
      const linear = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
    };
    const weak = [];
    for (const button of document.querySelectorAll(".sui-btn:not([data-variant]):not(:disabled)")) {
      if (!button.getClientRects().length || !button.textContent.trim()) continue;
      const style = getComputedStyle(button);
      const face = channels(style.backgroundColor);
      if (face.length === 4 && face[3] < 1) {
        weak.push(`"${button.textContent}" has no solid face (${style.backgroundColor})`);
        continue;
      }
      const [a, b] = [luminance(channels(style.color)), luminance(face)].sort((x, y) => y - x);
      const ratio = (a + 0.05) / (b + 0.05);
      if (ratio < 4.5) weak.push(`"${button.textContent}" ${style.color} on ${style.backgroundColor}: ${ratio.toFixed(2)}:1`);
    }
    return weak;
  });
}

/** The settings pane's lines that start with a separating dot: the dot belongs after what it follows. */
function lineStartDots(page) {
  return page.evaluate(() => {
    const found = [];
    const texts = document.createTreeWalker(document.querySelector(".sui-settings-pane"), NodeFilter.SHOW_TEXT);
    for (let node = texts.nextNode(); node; node = texts.nextNode()) {
      for (let at = node.textContent.indexOf("·"); at >= 0; at = node.textContent.indexOf("·", at + 1)) {
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + 1);
        const dot = range.getClientRects()[0];
        const block = node.parentElement.closest("div, p, li, label");
        const left = block?.getBoundingClientRect().left ?? 0;
        if (dot && dot.width > 0 && Math.abs(dot.left - left) < 2) found.push(`"${block.textContent.trim().slice(0, 60)}…"`);
      }
    }
    return found;
  });
}

/**
 * What in the settings cards comes within 8 px of its card's sides (6 px of its top): every line
 * of text and every control, headings and lines set straight in a card included; and the parts of
 * a card's heading that come within 8 px of each other.
 */
function crampedCards(page) {
  return page.evaluate(() => {
    const cramped = [];
    for (const card of document.querySelectorAll(".sui-settings-pane .group")) {
      const edge = card.getBoundingClientRect();
      const boxes = [];
      const texts = document.createTreeWalker(card, NodeFilter.SHOW_TEXT, { acceptNode: (node) => (node.textContent.trim() ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT) });
      for (let node = texts.nextNode(); node; node = texts.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const box of range.getClientRects()) if (box.width > 0) boxes.push({ what: node.textContent.trim(), box });
      }
      for (const control of card.querySelectorAll("button, input, textarea, select, [role=switch]")) {
        const box = control.getBoundingClientRect();
        if (box.width > 0) boxes.push({ what: control.textContent.trim() || control.getAttribute("aria-label") || control.tagName, box });
      }
      for (const { what, box } of boxes) {
        if (box.left - edge.left < 8 || edge.right - box.right < 8 || box.top - edge.top < 6) cramped.push(`"${what}" touches its card`);
      }
      for (const head of card.querySelectorAll(":scope > .mg-head")) {
        const parts = [...head.children].filter((el) => el.getClientRects().length).map((el) => ({ el, box: el.getBoundingClientRect() }));
        for (let i = 1; i < parts.length; i++) {
          const [a, b] = [parts[i - 1].box, parts[i].box];
          if (Math.abs(a.top - b.top) < 4 && b.left - a.right < 8) cramped.push(`"${parts[i].el.textContent}" is ${Math.round(b.left - a.right)} px from "${parts[i - 1].el.textContent}"`);
        }
      }
    }
    return cramped;
  });
}

test("every primary button's text is readable in both themes, the Settings dialog keeps its place from pane to pane with its navigation's column down to its foot, what its cards hold keeps clear of their edges, and no line starts with a separating dot", async ({ browser, url }) => {
  for (const theme of ["light", "dark"]) {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&theme=${theme}&lang=en`, { width: 1340, height: 880 });
    await waitTabs(page, 4);
    // Colours are read when they have settled, not halfway through a hover's change.
    await page.evaluate(() => document.head.append(Object.assign(document.createElement("style"), { textContent: "* { transition: none !important; }" })));
    const weak = await weakPrimaryButtons(page);
    await page.getByRole("button", { name: "Settings" }).first().click();
    const dialog = page.getByRole("dialog").first();
    await dialog.waitFor();
    const panes = await page.locator(".sui-settings-nav [role=tab]").count();
    assert(panes > 5, `the settings list ${panes} panes`);
    let frame = null;
    const moves = [];
    const cramped = [];
    const short = [];
    const dots = [];
    for (let i = 0; i < panes; i++) {
      const tab = page.locator(".sui-settings-nav [role=tab]").nth(i);
      await tab.click();
      await page.waitForFunction((n) => document.querySelectorAll(".sui-settings-nav [role=tab]")[n]?.getAttribute("aria-selected") === "true", i);
      await waitLoaded(page, ".sui-settings-pane");
      const box = await dialog.boundingBox();
      const place = [box.x, box.y, box.width, box.height].map(Math.round).join(",");
      frame ??= place;
      if (place !== frame) moves.push(`to ${place} on pane ${await tab.innerText()}`);
      weak.push(...(await weakPrimaryButtons(page)));
      cramped.push(...(await crampedCards(page)));
      dots.push(...(await lineStartDots(page)));
      const nav = await page.locator(".sui-settings-nav").boundingBox();
      if (nav.y + nav.height < box.y + box.height - 1) short.push(`on pane ${await tab.innerText()} it ends ${Math.round(box.y + box.height - nav.y - nav.height)} px above the dialog's foot`);
    }
    assert(weak.length === 0, `${theme}: ${[...new Set(weak)].join("; ")}`);
    assert(cramped.length === 0, `${theme}: ${[...new Set(cramped)].join("; ")}`);
    assert(moves.length === 0, `${theme}: the settings dialog moved from ${frame} ${moves.join(", ")}`);
    assert(short.length === 0, `${theme}: the settings navigation's column ${short.join(", ")}`);
    assert(dots.length === 0, `${theme}: a line starts with its separating dot in ${[...new Set(dots)].join("; ")}`);
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
}, { webkit: true });

/**
 * Each kind of icon in the open completion list, with whether the page's fonts draw its glyph: a
 * glyph no font has comes out as the same box as a code point nothing defines, or as nothing.
 */
function completionIconGlyphs(page) {
  return page.evaluate(() => {
    const canvas = Object.assign(document.createElement("canvas"), { width: 48, height: 48 });
    const pen = canvas.getContext("2d", { willReadFrequently: true });
    const ink = (text, font) => {
      pen.clearRect(0, 0, 48, 48);
      pen.font = font;
      pen.textBaseline = "middle";
      pen.fillText(text, 6, 24);
      return pen.getImageData(0, 0, 48, 48).data.join();
    };
    const kinds = {};
    for (const icon of document.querySelectorAll(".cm-tooltip-autocomplete .cm-completionIcon")) {
      const kind = [...icon.classList].find((name) => name.startsWith("cm-completionIcon-"))?.slice("cm-completionIcon-".length);
      if (!kind || kind in kinds) continue;
      const after = getComputedStyle(icon, "::after");
      const glyph = after.content.replace(/^"(.*)"$/, "$1");
      const font = `${after.fontStyle} ${after.fontWeight} 28px ${after.fontFamily}`;
      const drawn = ink(glyph, font);
      kinds[kind] = { glyph, draws: glyph !== "none" && drawn !== ink("", font) && drawn !== ink("\u0378", font) };
    }
    return kinds;
  });
}

test("the completion list's icons are glyphs the shipped fonts draw", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await waitTabs(page, 4);
  const kinds = {};
  // Keywords, then the tables and the columns of the schema, which the editor may still be
  // fetching when the list first opens: the list is asked for again until it holds them.
  for (const [text, kind] of [["sel", "keyword"], ["SELECT * FROM ", "type"], ["SELECT * FROM orders WHERE orders.", "property"]]) {
    await typeStatement(page, text);
    const deadline = Date.now() + 20000;
    for (;;) {
      await page.keyboard.press("Control+Space");
      await page.locator(".cm-tooltip-autocomplete .cm-completionIcon").first().waitFor();
      if (await page.locator(`.cm-tooltip-autocomplete .cm-completionIcon-${kind}`).count()) break;
      assert(Date.now() < deadline, `the list for "${text}" has no ${kind}`);
      await page.keyboard.press("Escape");
    }
    Object.assign(kinds, await completionIconGlyphs(page));
    if (kind === "keyword") await page.screenshot({ path: join(shots, "completion-icons.png") });
    await page.keyboard.press("Escape");
  }
  const empty = Object.entries(kinds).filter(([, icon]) => !icon.draws);
  assert(empty.length === 0, `icons drawn as empty boxes: ${empty.map(([kind, icon]) => `${kind} ${JSON.stringify(icon.glyph)}`).join(", ")}`);
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
}, { webkit: true });
