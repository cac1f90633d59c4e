// The workspace sheet and the team panes on the mock: every view of the sheet (invitations, the
// code of an accepted invitation, this computer's own pairing, a new team, taking over with the recovery code and the code
// shown once), the personal space's pane, the role review and a member's removal at both window
// sizes, in both themes and languages, without overflow; a recovery code typed in lower case with spaces takes over; pasting "12-34"
// fills the code boxes of a member's check, and a known mismatch keeps "Matches, add" disabled.

import { join } from "node:path";
import { assert, openPage, shots, test, waitLoaded, waitTabs } from "./lib.mjs";

const SIZES = [
  [1340, 880],
  [1024, 700],
];

const WORDS = {
  en: { invites: "Invites for you", create: "New team…", recover: "Use recovery code…", accept: "Accept", view: "View", code: "Recovery code", takeOver: "Take over", back: "Back", team: "Personal", name: "Team name", members: "Members", review: "Review and confirm…", remove: "Remove", rekey: "Remove and rekey" },
  zh: { invites: "给你的邀请", create: "新建团队…", recover: "用恢复码接管…", accept: "接受", view: "查看", code: "恢复码", takeOver: "接管", back: "返回", team: "个人", name: "团队名称", members: "成员", review: "核对并确认…", remove: "移除", rekey: "移除并换钥" },
};

const RECOVERY = "k7qf 2m9d xw4r 8pnh 3tzc lv";

/** What of the open dialog reaches past the window or scrolls sideways. */
async function dialogOverflow(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll(".sui-dialog, .sui-dialog *")) {
      const r = el.getBoundingClientRect();
      if (el.classList.contains("sui-dialog") && (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)) out.push(`dialog at ${Math.round(r.right)}x${Math.round(r.bottom)}`);
      const style = getComputedStyle(el);
      if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== "auto" && style.overflowX !== "scroll" && style.overflowX !== "hidden") out.push(`${el.className || el.tagName} scrolls sideways`);
    }
    return out.slice(0, 5);
  });
}

async function fromSwitcher(page, entry) {
  await page.locator(".sui-switcher-btn").first().click();
  await page.locator(".sui-switcher-menu").getByText(entry, { exact: true }).click();
  await page.locator(".ws-sheet").waitFor();
}

test("every view of the workspace sheet, the personal space pane, the role review and a removal at 1340x880 and 1024x700 in both themes and languages fit without overflow", async ({ browser, url }) => {
  for (const [width, height] of SIZES) {
    const { context, page, problems } = await openPage(browser, "about:blank", { width, height });
    let putOff = false;
    for (const theme of ["light", "dark"])
      for (const lang of ["en", "zh"]) {
        const w = WORDS[lang];
        const check = async (view) => {
          await waitLoaded(page, ".sui-dialog");
          const out = await dialogOverflow(page);
          assert(out.length === 0, `${width}x${height} ${theme} ${lang} ${view}: ${out.join(", ")}`);
          if (width === 1024 || theme === "light") await page.screenshot({ path: join(shots, `workspace-${view}-${width}x${height}-${theme}-${lang}.png`) });
        };
        await page.goto(`${url}/?mock&theme=${theme}&lang=${lang}&invites`);
        await waitTabs(page, 4);
        // The new computer's code dialog opens by itself with these invitations until it is put
        // off, which lasts for the session.
        if (!putOff) {
          await page.locator(".device-code-dialog").waitFor();
          await page.keyboard.press("Escape");
          await page.locator(".device-code-dialog").waitFor({ state: "detached" });
          putOff = true;
        }

        await fromSwitcher(page, w.invites);
        await page.locator(".ws-invite").nth(1).waitFor();
        await check("invites");
        await page.locator(".ws-invite", { hasText: "Globex" }).getByRole("button", { name: w.accept, exact: true }).click();
        await page.locator(".ws-pairing-code", { hasText: "2468" }).waitFor();
        await check("pairing");
        await page.keyboard.press("Escape");
        await page.locator(".ws-sheet").waitFor({ state: "detached" });
        // This computer's own pairing, with the button that takes the keys once the other accepted.
        await fromSwitcher(page, w.invites);
        await page.locator(".ws-invite", { hasText: "Acme" }).getByRole("button", { name: w.view, exact: true }).click();
        await page.locator(".ws-pairing-code", { hasText: "3917" }).waitFor();
        await check("pairing-device");
        await page.keyboard.press("Escape");
        await page.locator(".ws-sheet").waitFor({ state: "detached" });
        // A few seconds after the acceptance Globex's Admin takes the code and the switcher lists
        // Globex: wait for it here, or the new row could push the entries down under a click.
        await page.locator(".sui-switcher-btn").first().click();
        await page.locator(".sui-switcher-menu").getByText("Globex", { exact: true }).waitFor();
        await page.keyboard.press("Escape");
        await page.locator(".sui-switcher-menu").waitFor({ state: "detached" });

        await fromSwitcher(page, w.create);
        await page.locator(".ws-cloud-teams .sui-select").waitFor();
        await page.locator(".ws-sheet").getByRole("textbox", { name: w.name }).fill("Umbrella Research and Development");
        await check("create");
        await page.locator(".ws-sheet").getByRole("button", { name: w.back, exact: true }).click();
        await page.locator(".ws-sheet").waitFor({ state: "detached" });

        await fromSwitcher(page, w.recover);
        await page.getByRole("textbox", { name: w.code }).fill(RECOVERY);
        await check("recover");
        await page.getByRole("button", { name: w.takeOver, exact: true }).click();
        await page.locator(".ws-recovery-code code").waitFor();
        await check("code");

        await page.goto(`${url}/?mock&theme=${theme}&lang=${lang}&personal`);
        await page.locator(".status-mcp").click();
        await page.getByRole("tab", { name: w.team, exact: true }).click();
        await page.locator(".team-pane").waitFor();
        await check("personal-pane");
        await page.keyboard.press("Escape");

        await page.goto(`${url}/?mock&theme=${theme}&lang=${lang}&review`);
        await waitTabs(page, 4);
        await page.locator(".status-mcp").click();
        await page.getByRole("tab", { name: w.members, exact: true }).click();
        await page.locator(".members-pane .sui-alert").waitFor();
        await check("members-review");
        await page.locator(".members-pane").getByRole("button", { name: w.review, exact: true }).click();
        await page.locator(".policy-review-dialog").waitFor();
        await check("review-dialog");
        await page.keyboard.press("Escape");
        await page.locator(".policy-review-dialog").waitFor({ state: "detached" });
        await page.locator(".member-row", { hasText: "Chen Jie" }).getByRole("button", { name: w.remove, exact: true }).click();
        await page.locator(".remove-member-dialog").waitFor();
        await check("remove-member");
        await page.getByRole("button", { name: w.rekey, exact: true }).click();
        await page.locator(".removal-result-dialog .env-tag").first().waitFor();
        await check("removal-result");
      }
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
});

test("a recovery code typed in lower case with spaces takes over, Done waits for the saved box, and the tabs stay", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await waitTabs(page, 4);
  await fromSwitcher(page, "Use recovery code…");
  const field = page.getByRole("textbox", { name: "Recovery code" });
  const takeOver = page.getByRole("button", { name: "Take over", exact: true });
  await page.getByText("Acme · 6 members").waitFor();
  await field.pressSequentially(RECOVERY.slice(0, 23));
  assert((await field.inputValue()) === RECOVERY.slice(0, 23).toUpperCase(), "typed text is upper-cased");
  assert(await takeOver.isDisabled(), "19 characters keep Take over disabled");
  await field.pressSequentially(RECOVERY.slice(23));
  await field.press("Enter");
  await page.getByText("New recovery code for Acme").waitFor();
  const done = page.getByRole("button", { name: "Done", exact: true });
  assert(await done.isDisabled(), "Done waits for the checkbox");
  await page.getByText("I've saved the recovery code somewhere safe").click();
  await done.click();
  await page.locator(".ws-sheet").waitFor({ state: "detached" });
  // Taking over the current workspace keeps its tabs.
  await waitTabs(page, 4);
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("pasting 12-34 fills a member's code boxes, and a known mismatch keeps Matches, add disabled", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await waitTabs(page, 4);
  await page.locator(".status-mcp").click();
  await page.getByRole("tab", { name: "Members", exact: true }).click();
  await page.getByRole("button", { name: "Verify code…" }).click();
  const dialog = page.locator(".member-code-dialog");
  await dialog.getByRole("textbox", { name: "Digit 1" }).evaluate((box) => {
    const data = new DataTransfer();
    data.setData("text/plain", "12-34");
    box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  const boxes = await dialog.locator(".code-box").evaluateAll((els) => els.map((el) => el.value));
  assert(JSON.stringify(boxes) === JSON.stringify(["1", "2", "3", "4"]), `boxes after the paste: ${boxes}`);
  await dialog.getByText("Doesn't match the number on Ana's device").waitFor();
  assert(await dialog.getByRole("button", { name: "Matches, add" }).isDisabled(), "a known mismatch disables Matches, add");
  await page.screenshot({ path: join(shots, "member-code-mismatch.png") });
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("a member's team, roles and audit panes at 1340x880 and 1024x700 in both languages fit without overflow and offer no Admin controls", async ({ browser, url }) => {
  const panes = { en: ["Team", "Roles & permissions", "Audit"], zh: ["团队", "角色与权限", "审计"] };
  for (const [width, height] of SIZES) {
    const { context, page, problems } = await openPage(browser, "about:blank", { width, height });
    for (const lang of ["en", "zh"]) {
      await page.goto(`${url}/?mock&member&lang=${lang}`);
      await waitTabs(page, 4);
      await page.locator(".status-mcp").click();
      for (const [i, name] of panes[lang].entries()) {
        await page.getByRole("tab", { name, exact: true }).click();
        await page.locator(".sui-settings-pane h2").first().waitFor();
        await waitLoaded(page, ".sui-settings-pane");
        const out = await dialogOverflow(page);
        assert(out.length === 0, `${width}x${height} ${lang} ${name}: ${out.join(", ")}`);
        await page.screenshot({ path: join(shots, `member-${panes.en[i].replace(/[^A-Za-z0-9]+/g, "_")}-${width}x${height}-${lang}.png`) });
        if (i === 0) assert((await page.locator(".team-pane .team-limit").count()) === 0, "a member's team pane has no settings fields");
      }
      await page.keyboard.press("Escape");
    }
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
});
