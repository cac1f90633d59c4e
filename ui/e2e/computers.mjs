// A person's computer against the cloud stand-in: a real core host on its own data folder,
// signed in to the stand-in's account (the test plays the browser the sign-in opens), and the
// built page on its bridge.

import { startCoreHost } from "./coreHost.mjs";
import { assert, dist, openPage, waitEventStream } from "./lib.mjs";
import { serveDist } from "./server.mjs";

export async function post(url, body) {
  const answer = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  assert(answer.ok, `${url}: ${answer.status} ${await answer.text()}`);
}

/** Signs the host in as the account, playing the browser that the sign-in opens. */
export async function signIn(host, cloud, userId) {
  await post(`${cloud}/_test/sign-in-as`, { userId });
  const answer = host.call("account.signIn");
  const start = await fetch(await host.nextLink(), { redirect: "manual" });
  const callback = start.headers.get("location");
  assert(callback, `the sign-in start answered ${start.status}`);
  await fetch(callback);
  await answer;
}

/** One person at one computer: a core host on its own data folder and a page on it. */
export async function computer(browser, cloud, account, undo) {
  await post(`${cloud}/_test/accounts`, account);
  const host = await startCoreHost({ teams: true, printLinks: true, env: () => ({ LANTERNIX_ALLOW_ENV: "1", LANTERNIX_SITE: cloud, LANTERNIX_CLOUD: cloud }) });
  undo.push(() => host.stop());
  await signIn(host, cloud, account.userId);
  const served = await serveDist(dist, host.origin);
  undo.push(() => served.server.close());
  const opened = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`, { width: 1500, height: 900 });
  undo.push(() => opened.context.close());
  await waitEventStream(opened.page);
  return { host, ...opened };
}
