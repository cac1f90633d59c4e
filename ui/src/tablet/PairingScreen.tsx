// The tablet's first screen: the person's computers from their account, pairing with one by
// comparing six digits, and connecting to one that is paired.

import { useCallback, useEffect, useRef, useState } from "react";
import { localized } from "../i18n/lang";
import { Button, Dialog, Dot, Spinner } from "../kit";
import { codeGroups, platformWord } from "../settings/devicesTexts";
import { remoteFailure, tabletErrorText } from "./failures";
import type { ComputerEntry } from "./provider";
import { provider, tabletLink } from "./tablet";

interface Pairing {
  host: ComputerEntry;
  code: string | null;
  confirm: (() => void) | null;
  confirmed: boolean;
  allowed: boolean;
  abort: AbortController;
}

interface Listing {
  loading: boolean;
  signedIn: boolean;
  email: string | null;
  hosts: ComputerEntry[];
  error: string | null;
}

function useComputers() {
  const [listing, setListing] = useState<Listing>({ loading: true, signedIn: false, email: null, hosts: [], error: null });
  const reload = useCallback(async () => {
    setListing((l) => ({ ...l, loading: true, error: null }));
    try {
      const [account, hosts] = await Promise.all([provider.account(), provider.hosts()]);
      setListing({ loading: false, signedIn: account.signedIn, email: account.email, hosts, error: null });
    } catch (error) {
      const failure = remoteFailure(error);
      setListing((l) => ({ ...l, loading: false, hosts: [], error: failure.message || tabletErrorText(failure.code, "", null) }));
    }
  }, []);
  useEffect(() => void reload(), [reload]);
  return { listing, reload };
}

function PairingDialog({ pairing, onCancel }: { pairing: Pairing; onCancel: () => void }) {
  const h = pairing.host.name;
  let body;
  if (!pairing.code) body = <p className="rm-lead">{localized("正在联系 {h}…", "Reaching {h}…", { h })}</p>;
  else
    body = (
      <>
        <div className="rm-code" aria-label={localized("配对码", "Pairing code")}>
          <span className="rm-code-label">{localized("配对码", "Pairing code")}</span>
          <span className="rm-code-digits">{codeGroups(pairing.code)}</span>
        </div>
        <p className="rm-lead">
          {localized(
            "核对 {h} 上的 Lanternix 显示的是同一个 6 位码：一样就在这里点「一样」，再在那台电脑上点「允许」。码不一样就取消。",
            "Check that Lanternix on {h} shows the same 6-digit code: if it does, tap \"They match\" here and Allow on that computer. Cancel if the codes differ.",
            { h },
          )}
        </p>
        {pairing.confirmed ? (
          <p className="rm-note">
            {pairing.allowed ? localized("已允许，正在连接 {h}…", "Allowed — connecting to {h}…", { h }) : localized("等待电脑上允许…", "Waiting for the computer to allow it…")}
          </p>
        ) : null}
      </>
    );
  const footer = (
    <>
      <Button variant="secondary" onClick={onCancel}>{localized("取消", "Cancel")}</Button>
      {pairing.code && !pairing.confirmed ? (
        <Button onClick={() => pairing.confirm?.()}>{localized("一样", "They match")}</Button>
      ) : null}
    </>
  );
  return (
    <Dialog narrow title={localized("配对 {h}", "Pairing with {h}", { h })} onClose={onCancel} dismissable={false} footer={footer}>
      {body}
    </Dialog>
  );
}

interface RowProps {
  host: ComputerEntry;
  error: string | null;
  pairing: boolean;
  onPair: () => void;
  onForget: () => void;
}

function ComputerRow({ host, error, pairing, onPair, onForget }: RowProps) {
  const line = [platformWord(host.platform), host.online ? localized("在线", "online") : localized("不在线", "offline"), host.paired ? localized("已配对", "paired") : null]
    .filter(Boolean)
    .join(" · ");
  return (
    <li className="rm-host" data-host-id={host.id}>
      <Dot tone={host.online ? "on" : undefined} />
      <div className="rm-host-main">
        <div className="rm-host-name">{host.name}</div>
        <div className="rm-host-line">{line}</div>
        {!host.paired && host.fingerprint ? (
          <div className="rm-host-line">{localized("电脑的指纹 {f}：和电脑上「设置 → 设备」显示的一样", "Computer's fingerprint {f}: the same as Settings → Devices shows there", { f: host.fingerprint })}</div>
        ) : null}
        {host.keyChanged ? <div className="rm-error">{localized("这台电脑的密钥变了：忘记它再重新配对", "This computer's key changed: forget it and pair again")}</div> : null}
        {error ? <div className="rm-error" role="alert">{error}</div> : null}
      </div>
      <div className="rm-host-actions">
        {host.paired ? (
          <>
            <Button size="sm" variant="secondary" onClick={onForget}>{localized("忘记", "Forget")}</Button>
            <Button size="sm" disabled={!host.online} onClick={() => void tabletLink.connect(host)}>{localized("连接", "Connect")}</Button>
          </>
        ) : (
          <Button size="sm" disabled={pairing} onClick={onPair}>{localized("配对", "Pair")}</Button>
        )}
      </div>
    </li>
  );
}

export function PairingScreen() {
  const { listing, reload } = useComputers();
  const link = tabletLink.snapshot();
  const [pairing, setPairing] = useState<Pairing | null>(null);
  // Why the last link ended (the computer removed this tablet, the relay refused the sign-in…).
  const linkError = link.errorCode && link.errorCode !== "cancelled" ? tabletErrorText(link.errorCode, link.error, link.host?.name) : null;
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [signInError, setSignInError] = useState<string | null>(null);
  const [fingerprint, setFingerprint] = useState<string | null>(null);
  const current = useRef<Pairing | null>(null);
  const update = (patch: Partial<Pairing>) => {
    if (!current.current) return;
    current.current = { ...current.current, ...patch };
    setPairing(current.current);
  };

  useEffect(() => {
    void provider.about?.().then((about) => setFingerprint(about.fingerprint), () => setFingerprint(null));
  }, []);

  const pair = async (host: ComputerEntry) => {
    const abort = new AbortController();
    current.current = { host, code: null, confirm: null, confirmed: false, allowed: false, abort };
    setPairing(current.current);
    setRowErrors(({ [host.id]: _, ...rest }) => rest);
    try {
      await provider.pair(host.id, {
        signal: abort.signal,
        // A new code is compared anew: an earlier "They match" never carries over to it.
        onCode: (code, confirm) => update({ code, confirmed: false, confirm: () => (update({ confirmed: true }), confirm()) }),
        onAllowed: () => update({ allowed: true }),
        onChange: ({ allowed }) => update({ allowed }),
      });
      current.current = null;
      setPairing(null);
      void tabletLink.connect({ id: host.id, name: host.name, platform: host.platform ?? undefined, online: true, paired: true });
    } catch (error) {
      current.current = null;
      setPairing(null);
      const failure = remoteFailure(error);
      if (failure.code === "cancelled") return;
      setRowErrors((e) => ({ ...e, [host.id]: tabletErrorText(failure.code, failure.message, host.name) }));
      void reload();
    }
  };

  const signIn = async () => {
    setSignInError(null);
    try {
      await provider.signIn?.();
    } catch (error) {
      const failure = remoteFailure(error);
      if (failure.code !== "cancelled") setSignInError(failure.message || tabletErrorText(failure.code, "", null));
    }
    void reload();
  };

  const signedOut = !listing.loading && !listing.signedIn && provider.kind !== "stub";
  return (
    <div className="rm-page rm-pairing">
      <div className="rm-card">
        <h1 className="rm-title">{localized("与电脑上的 Lanternix 配对", "Pair with Lanternix on your computer")}</h1>
        <p className="rm-lead">
          {localized(
            "平板只是遥控器：数据库连接、密码和 Agent 都留在电脑上，每一步都在电脑上运行，经端到端加密的连接传到这里。",
            "This tablet is a remote: database connections, passwords and the Agent stay on your computer. Everything runs there and reaches this screen through an end-to-end encrypted connection.",
          )}
        </p>
        {linkError ? <p className="rm-error" role="alert">{linkError}</p> : null}
        {listing.error ? <p className="rm-error" role="alert">{listing.error}</p> : null}
        {signedOut ? (
          <div className="rm-signin">
            <p>{localized("电脑列表来自你的 Solvance 账号：用电脑上 Lanternix 登录的同一个账号登录。", "The list of computers comes from your Solvance account: sign in with the same account Lanternix uses on the computer.")}</p>
            {provider.signIn ? <Button onClick={() => void signIn()}>{localized("登录 Solvance", "Sign in to Solvance")}</Button> : null}
            {signInError ? <p className="rm-error" role="alert">{signInError}</p> : null}
          </div>
        ) : provider.kind === "stub" && !listing.loading && listing.hosts.length === 0 ? (
          <p className="rm-note">
            {localized("这个版本还不能连到电脑：加密连接（共用远程库）还在开发中，下一版就能配对。", "This version can't reach a computer yet: the encrypted connection (the shared remote library) is still being built. Pairing comes with the next version.")}
          </p>
        ) : (
          <section className="rm-hosts">
            <div className="rm-hosts-head">
              <h2>{localized("你的电脑", "Your computers")}</h2>
              {listing.email ? <span className="rm-email">{listing.email}</span> : null}
              <Button size="sm" variant="ghost" onClick={() => void reload()}>{localized("刷新", "Refresh")}</Button>
            </div>
            {listing.loading ? (
              <Spinner loading />
            ) : listing.hosts.length === 0 ? (
              <p className="rm-note">{localized("还没有找到电脑。在电脑上打开 Lanternix，登录同一个 Solvance 账号，它就会出现在这里。", "No computers found yet. Open Lanternix on your computer and sign in with the same Solvance account; it shows up here.")}</p>
            ) : (
              <ul className="rm-host-list">
                {listing.hosts.map((host) => (
                  <ComputerRow key={host.id} host={host} error={rowErrors[host.id] ?? null} pairing={pairing !== null} onPair={() => void pair(host)} onForget={() => void tabletLink.forget(host).then(reload)} />
                ))}
              </ul>
            )}
          </section>
        )}
        <p className="rm-foot">
          {localized("配对一次就够了；这台平板可以随时在电脑上吊销。每个 Solvance 产品各自配对。", "You pair once; the computer can revoke this tablet at any time. Each Solvance app pairs on its own.")}
          {fingerprint ? ` ${localized("这台平板的指纹：{f}", "This tablet's fingerprint: {f}", { f: fingerprint })}` : null}
        </p>
        {listing.signedIn && provider.signOut ? (
          <Button size="sm" variant="ghost" onClick={() => void provider.signOut!().then(reload)}>{localized("退出 Solvance 账号", "Sign out of Solvance")}</Button>
        ) : null}
      </div>
      {pairing ? <PairingDialog pairing={pairing} onCancel={() => pairing.abort.abort()} /> : null}
    </div>
  );
}
