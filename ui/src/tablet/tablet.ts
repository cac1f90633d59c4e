// The tablet page's one app lock, one provider and one link, made when the page starts. On a
// computer nothing here runs but the layout marks.

import { onCoreEvent, pageMode } from "../client";
import { tabletShell } from "../client/mode";
import { setRemoteConnection } from "../client/remote";
import { openUrl } from "../client/platform";
import { tabletPrefs } from "../client/tabletCalls";
import { applyLanguagePref } from "../i18n/lang";
import { handleAppLink } from "../shell/appLinks";
import { flushTabs } from "../tabs/tabStore";
import { applyTheme } from "../theme/applyTheme";
import { AppLock } from "./appLock";
import { markDocument } from "./layout";
import { hasTabletApp, nativeAuthenticator, nativeListen } from "./native";
import { chooseProvider, type RemoteProvider } from "./provider";
import { TabletLink } from "./tabletLink";
import { relayClient } from "./relayComputers";
import { createTabletRemote } from "./tabletRemote";

export const appLock = new AppLock({ storage: localStorage, document });

const { relay, site, remoteParam, shellPlatform } = pageMode;
export const client =
  relay && site
    ? createTabletRemote({ relay, site, platform: shellPlatform ?? "web", openUrl: (url) => void openUrl(url), confirm: (reason) => appLock.confirm(reason), relayClient })
    : null;

const search = new URLSearchParams(location.search);
export const provider: RemoteProvider = chooseProvider(client, remoteParam, {
  linkLost: search.has("linklost"),
  slowLink: search.has("slowlink"),
  tampered: search.has("tampered"),
  removed: search.has("removed"),
}, shellPlatform);

export const tabletLink = new TabletLink({
  provider,
  storage: localStorage,
  setConnection: setRemoteConnection,
  onRemoteEvent: (handler) => onCoreEvent("remote", handler),
});

/** The tablet's own look, which holds before any computer answers. */
function applyTabletLook(): void {
  const prefs = tabletPrefs();
  applyTheme(prefs.theme, prefs.accent);
  applyLanguagePref(typeof prefs.lang === "string" ? prefs.lang : null);
}

/** Back to the pairing screen: the edits still waiting to be saved reach the computer first. */
export async function leaveComputer(): Promise<void> {
  await flushTabs().catch(() => undefined);
  tabletLink.disconnect();
}

/** A link the tablet app was opened with: a sign-in's return goes to the site account. */
function followLink(url: unknown): void {
  if (typeof url === "string" && !handleAppLink(url, (auth) => void client?.site.handleReturn(auth))) console.info("link ignored", url);
}

/** Before the page is drawn: the layout marks, and in a tablet app the app lock and its links. */
export function startTablet(): void {
  markDocument(pageMode.isRemote, pageMode.shellPlatform === "ios");
  if (!pageMode.isRemote) return;
  applyTabletLook();
  if (!hasTabletApp()) return;
  void appLock.init(nativeAuthenticator);
  tabletShell()?.listen?.("deep-link", (links) => (Array.isArray(links) ? links : [links]).forEach(followLink));
  client?.notifications.follow(nativeListen, followLink);
}

