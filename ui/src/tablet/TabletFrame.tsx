// What wraps the whole interface on a tablet: the lock screen over everything, then the link to
// a computer. Only an open (or reconnecting) link shows the app; otherwise the tablet shows the
// connecting card or the pairing screen.

import { useEffect, useSyncExternalStore, type ReactNode } from "react";
import { localized, useLanguage } from "../i18n/lang";
import { Button, Spinner } from "../kit";
import { methodWord } from "./appLock";
import { PairingScreen } from "./PairingScreen";
import { appLock, leaveComputer, tabletLink } from "./tablet";

function LockScreen() {
  const lock = useSyncExternalStore(appLock.subscribe, appLock.snapshot);
  if (lock.locked)
    return (
      <div className="rm-page rm-lock" role="dialog" aria-modal="true" aria-labelledby="rm-lock-title">
        <div className="rm-card">
          <h1 id="rm-lock-title" className="rm-title">{localized("Lanternix 已锁定", "Lanternix is locked")}</h1>
          <p className="rm-lead">{localized("用{w}解锁。", "Unlock with {w}.", { w: methodWord(lock.status) })}</p>
          {lock.error ? <p className="rm-error" role="alert">{lock.error}</p> : null}
          <div className="rm-actions">
            <Button disabled={lock.prompting} onClick={() => void appLock.unlock()}>
              {localized("解锁", "Unlock")}
            </Button>
          </div>
        </div>
      </div>
    );
  return lock.covered ? <div className="rm-cover" aria-hidden="true" /> : null;
}

function ConnectingCard({ name }: { name: string }) {
  return (
    <div className="rm-page">
      <div className="rm-card rm-connecting">
        <Spinner />
        <h1 className="rm-title">{localized("正在连接 {h}…", "Connecting to {h}…", { h: name })}</h1>
        <p className="rm-lead">{localized("经端到端加密的中转；数据和密码都留在那台电脑上。", "Through the end-to-end encrypted relay; your data and passwords stay on that computer.")}</p>
        <div className="rm-actions">
          <Button variant="secondary" onClick={() => tabletLink.disconnect()}>{localized("取消", "Cancel")}</Button>
        </div>
      </div>
    </div>
  );
}

function LostBar({ name }: { name: string | null }) {
  return (
    <div className="rm-bar" role="status">
      <span className="rm-bar-text">{localized("和 {h} 的连接断了，正在重连…", "Lost the connection to {h}. Reconnecting…", { h: name || localized("电脑", "the computer") })}</span>
      <Button size="sm" variant="secondary" onClick={() => void leaveComputer()}>{localized("换一台电脑", "Switch computer")}</Button>
    </div>
  );
}

function ConnectionWrapper({ children }: { children: ReactNode }) {
  const link = useSyncExternalStore(tabletLink.subscribe, tabletLink.snapshot);
  useEffect(() => tabletLink.start(), []);
  // The bar comes and goes in its own slot, so the app under it stays mounted while it reconnects.
  if (link.phase === "open" || link.phase === "lost")
    return (
      <>
        {link.phase === "lost" ? <LostBar name={link.host?.name ?? null} /> : null}
        {children}
      </>
    );
  if (link.phase === "connecting" && link.host) return <ConnectingCard name={link.host.name} />;
  return <PairingScreen />;
}

export function TabletFrame({ children }: { children: ReactNode }) {
  useLanguage();
  return (
    <>
      <ConnectionWrapper>{children}</ConnectionWrapper>
      <LockScreen />
    </>
  );
}
