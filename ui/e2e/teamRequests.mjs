// What reaches a person from the team, on the mock at both window sizes: the invitations
// banner, the code dialog of a new computer (a wrong code keeps it, the right one joins), the
// password notice after new keys, the switcher's team entries and the updates entry's dot.

import { join } from "node:path";
import { assert, openPage, outside, shots, test, waitTabs } from "./lib.mjs";

test("invitations banner, a new computer's code dialog and the password notice at 1340x880 and 1024x700", async ({ browser, url }) => {
  for (const [width, height] of [
    [1340, 880],
    [1024, 700],
  ]) {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en&invites&update=available`, { width, height });
    await waitTabs(page, 4);
    const dialog = page.locator(".device-code-dialog");
    await dialog.getByText("A new computer wants to join Acme").waitFor();
    const banner = page.locator(".invite-banner");
    await banner.getByText("Globex invited you to join").waitFor();
    await banner.getByText("Enter 3917 on your other computer").waitFor();
    await page.screenshot({ path: join(shots, `device-code-${width}.png`) });
    for (const sel of [".device-code-dialog", ".invite-row"]) {
      const out = await outside(page, sel);
      assert(out.length === 0, `${width}x${height}: ${out.join(", ")}`);
    }
    const first = dialog.getByRole("textbox", { name: "Digit 1" });
    await first.pressSequentially("1a2b34");
    const boxes = await dialog.locator(".code-box").evaluateAll((els) => els.map((el) => el.value).join(""));
    assert(boxes === "1234", `letters never reach the code, and each digit moves on: ${boxes}`);
    await page.keyboard.press("Enter");
    await dialog.getByText("The 4-digit codes don't match: don't confirm.").waitFor();
    await first.click();
    await page.keyboard.type("4821");
    await dialog.getByRole("button", { name: "Confirm" }).click();
    await page.getByText("ThinkPad X1 has joined Acme and received the team keys").waitFor();
    await dialog.waitFor({ state: "detached" });

    // "Later" puts the invitation off; the switcher still counts what waits and offers the team entries.
    await banner.locator(".invite-row", { hasText: "Globex" }).getByRole("button", { name: "Later" }).click();
    await banner.getByText("Globex invited you to join").waitFor({ state: "detached" });
    await page.locator(".sidebar .sui-switcher-btn, .sui-switcher-btn").first().click();
    const menu = page.locator(".sui-switcher-menu");
    for (const entry of ["Invites for you", "Team settings…", "Claude accounts…", "New team…", "Use recovery code…"]) await menu.getByText(entry, { exact: true }).waitFor();
    await page.screenshot({ path: join(shots, `switcher-entries-${width}.png`) });
    const out = await outside(page, ".sui-switcher-menu");
    assert(out.length === 0, `${width}x${height}: ${out.join(", ")}`);
    await menu.getByText("Claude accounts…", { exact: true }).click();
    const updates = page.getByRole("tab", { name: "Updates", exact: true });
    assert((await updates.getAttribute("title")) === "An update is available", "the updates entry's dot is titled");
    await page.keyboard.press("Escape");

    await page.goto(`${url}/?mock&lang=en&rekey`);
    const notice = page.locator(".rekey-dialog");
    await notice.getByText("Change these database passwords").waitFor();
    await notice.getByText("moved to you from Chen Jie").waitFor();
    await page.screenshot({ path: join(shots, `rekey-notice-${width}.png`) });
    const noticeOut = await outside(page, ".rekey-dialog");
    assert(noticeOut.length === 0, `${width}x${height}: ${noticeOut.join(", ")}`);
    await notice.getByRole("button", { name: "Got it" }).click();
    await notice.waitFor({ state: "detached" });
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
});
