// The page's content security policy at work in the browser: an image from an https: address and
// a script made at run time as a blob: are both refused, before anything is fetched or run.

import { assert, openPage, test, waitTabs } from "./lib.mjs";

test("the content policy refuses an https image and a blob script", async ({ browser, url }) => {
  const { context, page } = await openPage(browser, `${url}/?mock`);
  await waitTabs(page, 4);
  const outcome = await page.evaluate(async () => {
    window.__refused = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__refused.push(`${e.violatedDirective} ${e.blockedURI}`));
    const settled = (element) =>
      new Promise((resolve) => {
        element.onload = () => resolve("loaded");
        element.onerror = () => resolve("failed");
      });
    const image = document.createElement("img");
    const imageDone = settled(image);
    image.src = "https://127.0.0.1:9/beacon.png"; // loopback: were it let through, nothing answers there
    document.body.append(image);
    const script = document.createElement("script");
    const scriptDone = settled(script);
    script.src = URL.createObjectURL(new Blob(["window.__blobScriptRan = true;"], { type: "text/javascript" }));
    document.body.append(script);
    return { image: await imageDone, script: await scriptDone, ran: window.__blobScriptRan === true };
  });
  assert(!outcome.ran && outcome.script === "failed", `the blob: script was not refused: ${JSON.stringify(outcome)}`);
  assert(outcome.image === "failed", `the https: image loaded: ${JSON.stringify(outcome)}`);
  // The refusals are reported as events queued after the loads failed.
  await page.waitForFunction(() => window.__refused.length >= 2);
  const refused = await page.evaluate(() => window.__refused);
  assert(refused.some((r) => r.startsWith("img-src https://127.0.0.1:9/beacon.png")), `no img-src refusal: ${refused}`);
  assert(refused.some((r) => r.startsWith("script-src-elem blob")), `no script-src refusal: ${refused}`);
  await context.close();
});
