// The tablet page in a browser at tablet sizes, in both languages and themes: the lock screen of
// a tablet app, the pairing screen, the pairing code, the app once paired over the in-page back
// end with its tablets pane, the connecting card and the reconnecting bar, and the stand-in builds that cannot reach a computer. Nothing may stick out of the window
// or scroll sideways, and the page may log no error.

import { join } from "node:path";
import { assert, openPage, outside, shots, test, waitTabs } from "./lib.mjs";

const SIZES = [
  [1180, 820],
  [768, 1024],
];

/** A tablet app around the page: a secure screen lock that refuses until the test lets it pass. */
function tabletApp({ theme, lang, host }) {
  localStorage.setItem("lanternix.remote.prefs", JSON.stringify({ theme, lang }));
  if (host) localStorage.setItem("lanternix.remote.host", JSON.stringify(host));
  window.__lanxUnlock = false;
  window.__LANX_SHELL__ = {
    mode: "remote",
    platform: "android",
    invoke: async (command) => {
      if (command === "plugin:solvance-remote|key_status") return { supported: true, secureLockScreen: true, platform: "android", biometrics: true };
      if (command === "plugin:solvance-remote|authenticate") {
        if (window.__lanxUnlock) return null;
        throw { code: "canceled", message: "" };
      }
      throw { code: "unsupported", message: `${command} is not in this test app` };
    },
  };
}

async function faults(page, selectors) {
  const found = [];
  for (const selector of selectors) found.push(...(await outside(page, selector)));
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
  if (wide > 1) found.push(`the page is ${wide} px too wide`);
  return found;
}

async function everyTabletLook(browser, url, query, look, host = null) {
  for (const [width, height] of SIZES)
    for (const theme of ["light", "dark"])
      for (const lang of ["en", "zh"]) {
        const { context, page, problems } = await openPage(browser, "about:blank", { width, height });
        await page.addInitScript(tabletApp, { theme, lang, host });
        await page.goto(`${url}/?${query}&theme=${theme}`);
        const where = `${width}x${height} ${theme} ${lang}`;
        await look({ page, where, lang, name: `${width}x${height}-${theme}-${lang}` });
        assert(problems.length === 0, `${where}: ${problems.join("\n")}`);
        await context.close();
      }
}

test("every tablet screen fits a tablet in both languages and themes: lock, pairing, the code and the app", async ({ browser, url }) => {
  await everyTabletLook(browser, url, "remote=mock", async ({ page, where, lang, name }) => {
    const zh = lang === "zh";
    await page.locator(".rm-lock .rm-card").waitFor();
    assert((await page.locator(".rm-lock").innerText()).includes(zh ? "Lanternix 已锁定" : "Lanternix is locked"), `${where}: the lock screen says it is locked`);
    assert((await faults(page, [".rm-lock .rm-card"])).length === 0, `${where}: ${await faults(page, [".rm-lock .rm-card"])}`);
    await page.screenshot({ path: join(shots, `tablet-lock-${name}.png`) });
    await page.evaluate(() => (window.__lanxUnlock = true));
    await page.getByRole("button", { name: zh ? "解锁" : "Unlock" }).click();
    await page.locator(".rm-lock").waitFor({ state: "detached" });

    await page.locator(".rm-host").nth(1).waitFor();
    const root = await page.evaluate(() => [document.documentElement.classList.contains("tablet"), document.documentElement.hasAttribute("data-touch"), document.documentElement.dataset.layout, document.documentElement.dataset.theme]);
    assert(root[0] && root[1] && root[2] === "tablet", `${where}: the document is marked as a tablet: ${root}`);
    let found = await faults(page, [".rm-pairing .rm-card", ".rm-host"]);
    assert(found.length === 0, `${where}: ${found}`);
    await page.screenshot({ path: join(shots, `tablet-pairing-${name}.png`) });

    await page.locator('[data-host-id="demo-pc"]').getByRole("button", { name: zh ? "配对" : "Pair" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("318 274").waitFor();
    found = await faults(page, [".sui-dialog"]);
    assert(found.length === 0, `${where}: ${found}`);
    await page.screenshot({ path: join(shots, `tablet-code-${name}.png`) });
    await dialog.getByRole("button", { name: zh ? "一样" : "They match" }).click();

    await waitTabs(page, 4);
    assert((await page.evaluate(() => document.documentElement.dataset.theme)) === root[3], `${where}: the app keeps the tablet's theme`);
    found = await faults(page, [".tabs"]);
    assert(found.length === 0, `${where}: ${found}`);
    await page.screenshot({ path: join(shots, `tablet-app-${name}.png`) });

    await page.getByRole("button", { name: zh ? /^设置/ : /^Settings/ }).first().click();
    await page.getByRole("dialog").getByRole("tab", { name: zh ? "平板" : "Tablets", exact: true }).click();
    const pane = page.locator(".devices-pane");
    await pane.locator('[data-host-id="demo-pc"]').getByText(zh ? "（正在使用）" : " (in use)").waitFor();
    assert((await pane.innerText()).includes(zh ? "离开后要验证身份" : "Ask to verify after leaving"), `${where}: the pane has the app lock`);
    found = await faults(page, [".sui-dialog", ".devices-pane .row"]);
    assert(found.length === 0, `${where}: ${found}`);
    await page.screenshot({ path: join(shots, `tablet-devices-${name}.png`) });
  });
});

test("a tablet build that cannot reach computers says so, on the list and when connecting", async ({ browser, url }) => {
  await everyTabletLook(browser, url, "remote=stub", async ({ page, where, lang, name }) => {
    const zh = lang === "zh";
    await page.evaluate(() => (window.__lanxUnlock = true));
    await page.getByRole("button", { name: zh ? "解锁" : "Unlock" }).click();
    await page.locator('[data-host-id="demo-mac"]').getByRole("button", { name: zh ? "连接" : "Connect" }).click();
    const said = zh ? "这个版本还不能连到电脑：加密连接正在开发中" : "This version can't reach a computer yet: the encrypted connection is still being built";
    await page.locator(".rm-error", { hasText: said }).waitFor();
    const found = await faults(page, [".rm-pairing .rm-card"]);
    assert(found.length === 0, `${where}: ${found}`);
    await page.screenshot({ path: join(shots, `tablet-stub-${name}.png`) });
  });
});

async function unlock(page, zh) {
  await page.evaluate(() => (window.__lanxUnlock = true));
  await page.getByRole("button", { name: zh ? "解锁" : "Unlock" }).click();
  await page.locator(".rm-lock").waitFor({ state: "detached" });
}

const STUDIO_MAC = { id: "demo-mac", name: "Studio Mac", platform: "mac", paired: true };

test("the connecting card and the reconnecting bar fit a tablet, and both lead back to the pairing screen", async ({ browser, url }) => {
  await everyTabletLook(browser, url, "remote=mock&slowlink", async ({ page, where, lang, name }) => {
    const zh = lang === "zh";
    await unlock(page, zh);
    const card = page.locator(".rm-connecting");
    await card.getByText(zh ? "正在连接 Studio Mac…" : "Connecting to Studio Mac…").waitFor();
    const found = await faults(page, [".rm-connecting"]);
    assert(found.length === 0, `${where}: ${found}`);
    await page.screenshot({ path: join(shots, `tablet-connecting-${name}.png`) });
    await card.getByRole("button", { name: zh ? "取消" : "Cancel" }).click();
    await page.locator(".rm-pairing .rm-host").first().waitFor();
  }, STUDIO_MAC);

  await everyTabletLook(browser, url, "remote=mock&linklost", async ({ page, where, lang, name }) => {
    const zh = lang === "zh";
    await unlock(page, zh);
    await waitTabs(page, 4);
    const bar = page.locator(".rm-bar");
    await bar.getByText(zh ? "和 Studio Mac 的连接断了，正在重连…" : "Lost the connection to Studio Mac. Reconnecting…").waitFor();
    const found = await faults(page, [".rm-bar", ".tabs"]);
    assert(found.length === 0, `${where}: ${found}`);
    await page.screenshot({ path: join(shots, `tablet-lost-${name}.png`) });
    await bar.getByRole("button", { name: zh ? "换一台电脑" : "Switch computer" }).click();
    await page.locator(".rm-pairing .rm-host").first().waitFor();
  }, STUDIO_MAC);
});

test("a tablet says so when the computer's code was tampered with, and when the computer removed it", async ({ browser, url }) => {
  for (const lang of ["en", "zh"]) {
    const zh = lang === "zh";
    const { context, page, problems } = await openPage(browser, "about:blank", { width: 1180, height: 820 });
    await page.addInitScript(tabletApp, { theme: "light", lang, host: null });
    await page.goto(`${url}/?remote=mock&tampered`);
    await unlock(page, zh);
    await page.locator('[data-host-id="demo-pc"]').getByRole("button", { name: zh ? "配对" : "Pair" }).click();
    const warning = zh ? "两边的码不一致，配对已取消。可能有人冒充：别在电脑上确认。" : "The codes didn't match, so pairing was cancelled. Someone may be posing as it: don't confirm on the computer.";
    await page.locator('[data-host-id="demo-pc"] .rm-error', { hasText: warning }).waitFor();
    assert((await page.locator(".rm-code").count()) === 0 && (await page.getByRole("dialog").count()) === 0, `${lang}: no code is shown`);

    await page.goto(`${url}/?remote=mock&removed`);
    await unlock(page, zh);
    await page.locator('[data-host-id="demo-mac"]').getByRole("button", { name: zh ? "连接" : "Connect" }).click();
    const removed = zh ? "Studio Mac 移除了这台平板：它的密钥已经失效。要再用，在那台电脑上重新配对。" : "Studio Mac removed this tablet: its key no longer works there. Pair again to use it.";
    await page.locator(".rm-pairing .rm-error", { hasText: removed }).waitFor();
    assert((await page.evaluate(() => localStorage.getItem("lanternix.remote.host"))) === null, `${lang}: the removed computer is forgotten`);
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
});
