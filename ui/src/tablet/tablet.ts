// The tablet page's one app lock, one provider and one link, made when the page starts. On a
// computer nothing here runs but the layout marks.

import { onCoreEvent, pageMode } from "../client";
import { setRemoteConnection } from "../client/remote";
import { openUrl } from "../client/platform";
import { tabletPrefs } from "../client/tabletCalls";
import { applyLanguagePref } from "../i18n/lang";
import { applyTheme } from "../theme/applyTheme";
import { AppLock } from "./appLock";
import { markDocument } from "./layout";
import { hasTabletApp, nativeAuthenticator } from "./native";
import { chooseProvider, type RemoteProvider } from "./provider";
import { TabletLink } from "./tabletLink";
import { createTabletRemote } from "./tabletRemote";

export const appLock = new AppLock({ storage: localStorage, document });

function makeProvider(): RemoteProvider {
  const { relay, site, remoteParam, shellPlatform } = pageMode;
  const client =
    relay && site
      ? createTabletRemote({ relay, site, platform: shellPlatform ?? "web", openUrl: (url) => void openUrl(url), confirm: (reason) => appLock.confirm(reason), relayClient: null })
      : null;
  return chooseProvider(client, remoteParam);
}

export const provider: RemoteProvider = makeProvider();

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

/** Before the page is drawn: the layout marks, and in a tablet app the app lock. */
export function startTablet(): void {
  markDocument(pageMode.isRemote, pageMode.shellPlatform === "ios");
  if (pageMode.isRemote) applyTabletLook();
  if (pageMode.isRemote && hasTabletApp()) void appLock.init(nativeAuthenticator);
}
