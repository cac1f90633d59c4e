// A tablet paired with a real core through the relay stand-in, in the computer's team workspace:
// the page asks the computer which of its controls the tablet may use, and nothing it then offers
// would be refused. The team's settings, the role matrix and the environments' protection are
// shown as done on the computer only, with the computer's reason; an invitation offers every role
// but the Admin's.

import { join } from "node:path";
import { assert, shots, test } from "./lib.mjs";
import { openTablet, pairTablet, startComputer } from "./pairedTablet.mjs";

const SAFETY = "This guards your data, and that change can only be made on the computer (use Lanternix on the computer).";

test("a tablet in a team workspace offers no control the computer would refuse: team settings, roles and lowered guards are the computer's, and an invitation cannot name the Admin role", async ({ browser }) => {
  const undo = [];
  try {
    const { site, desk } = await startComputer(browser, undo, []);
    const made = await desk.host.call("ws.createTeam", { name: "Acme" });
    await desk.host.call("team.roles.save", { role: { name: "Dev" } });
    await desk.host.call("env.save", { env: { name: "prod", protected: true } });
    const tablet = await openTablet(browser, site, undo);
    const { page } = tablet;
    await pairTablet(page, desk, "tablet-team-code.png");

    // The tablet works in the team, as the person picks it in the switcher.
    await page.locator(".sui-switcher-btn").first().click({ timeout: 30_000 });
    await page.getByRole("menuitemradio", { name: /Acme/ }).first().click();
    await page.locator(".sui-switcher-name", { hasText: "Acme" }).first().waitFor({ timeout: 30_000 });

    await page.getByRole("button", { name: /^Settings/ }).first().click();
    const settings = page.getByRole("dialog");
    const pane = (name) => settings.getByRole("tab", { name, exact: true }).click();

    await pane("Team");
    await settings.getByText(SAFETY).first().waitFor({ timeout: 20_000 });
    assert(await settings.locator('[role=switch][aria-label="Audit log"]').isDisabled(), "the audit log switch is the computer's");
    await page.screenshot({ path: join(shots, "tablet-team-settings.png") });

    await pane("Roles & permissions");
    await settings.locator('[role=radiogroup][aria-label^="Dev in"]').first().waitFor();
    const cells = await settings.locator('[role=radiogroup][aria-label^="Dev in"] [role=radio]').evaluateAll((els) => els.map((el) => el.disabled));
    assert(cells.length > 0 && cells.every(Boolean), `the role matrix is the computer's: ${JSON.stringify(cells)}`);
    assert((await settings.getByRole("button", { name: "New role" }).count()) === 0, "no new role from a tablet");
    const protectedSwitch = settings.locator(".role-env-row", { hasText: "prod" }).locator("[role=switch]");
    assert(await protectedSwitch.isDisabled(), "a protected environment's switch is the computer's to turn off");
    await page.screenshot({ path: join(shots, "tablet-team-roles.png") });

    await pane("Members");
    await settings.getByRole("button", { name: "Invite member…" }).click();
    const invite = page.locator(".invite-dialog");
    await invite.locator('[aria-label="Role"]').click();
    const option = (name) => page.locator("[role=option]", { hasText: name }).first();
    assert((await option("Admin").getAttribute("aria-disabled")) === "true", "the Admin role cannot be picked");
    assert((await option("Dev").getAttribute("aria-disabled")) === null, "another role can");
    await page.screenshot({ path: join(shots, "tablet-team-invite.png") });

    const log = await desk.host.call("tablets.log", { limit: 100 });
    assert(!log.some((entry) => entry.kind === "refused"), `nothing the page offered was refused: ${JSON.stringify(log)}`);
    assert(made.workspace.id, "the team was made");
    assert(tablet.problems.length === 0, tablet.problems.join("\n"));
    assert(desk.problems.length === 0, desk.problems.join("\n"));
  } finally {
    for (const step of undo.reverse()) await step();
  }
});
