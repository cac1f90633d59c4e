// The Solvance account: sign-in, signing out with the choice of keeping this computer in the
// user's teams or removing it, and what the device key is.

import { useState } from "react";
import { pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { joinNames } from "../i18n/format";
import { localized, useLanguage } from "../i18n/lang";
import { Avatar, Button, ConfirmButton, ConfirmationDialog, toast } from "../kit";
import { loadAll, reloadApp, useAppStore, vaultKeyPlace } from "../state/appStore";
import { openLink } from "../state/links";
import { SettingRow } from "./SettingRow";

export const ACCOUNT_PAGE = "https://solvance.com/account";

export const deviceWordOf = (platform: string | undefined) => (!platform || platform === "mac" ? "Mac" : localized("电脑", "computer"));

/** Signs in through the browser, reloads the state and says so; a cancelled sign-in says nothing. */
export async function signInAccount(busy: (on: boolean) => void, failed: (text: string) => void): Promise<void> {
  busy(true);
  try {
    await rpcCall("account.signIn");
    await reloadApp().catch(() => undefined);
    toast("ok", () => localized("已登录 Solvance 账号", "Signed in to Solvance"));
  } catch (failure) {
    if ((failure as { code?: string }).code !== "cancelled") failed(errorText(failure));
  } finally {
    busy(false);
  }
}

interface PlanTeam {
  name: string;
  soleAdmin?: boolean;
}

async function signOut(removeDevice: boolean, device: string): Promise<void> {
  const answer = await rpcCall<{ deviceRevoked?: boolean }>("account.signOut", { removeDevice });
  await loadAll();
  if (removeDevice && answer?.deviceRevoked === false)
    toast(
      "warn",
      () => localized(
        "已退出，这里的团队副本已删除，但云端没能注销这台 {device}（离线？）：可以在 solvance.com 的账号页面注销它。",
        "Signed out and the team copies are deleted here, but the cloud couldn't sign this {device} out (offline?). Sign it out on your account page at solvance.com.",
        { device },
      ),
    );
  else if (removeDevice) toast("ok", () => localized("已退出，这台 {device} 已移出你的团队", "Signed out, and this {device} is out of your teams", { device }));
  else toast("ok", () => localized("已退出登录，回到个人工作区", "Signed out. You're back in your personal workspace"));
}

function PlanDialog({ teams, device, onClose }: { teams: PlanTeam[]; device: string; onClose: () => void }) {
  const [remove, setRemove] = useState(false);
  const [busy, setBusy] = useState(false);
  const sole = teams.filter((t) => t.soleAdmin).map((t) => t.name);
  const go = async () => {
    setBusy(true);
    try {
      await signOut(remove, device);
      onClose();
    } catch (error) {
      toast("error", errorText(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <ConfirmationDialog
      title={localized("退出登录", "Sign out")}
      sub={localized("这台 {device} 上有团队工作区：{names}", "This {device} has team workspaces: {names}", { device, names: joinNames(teams.map((t) => t.name)) })}
      onClose={onClose}
      busy={busy}
      danger={remove}
      cancelLabel={localized("取消", "Cancel")}
      confirmLabel={localized("退出登录", "Sign out")}
      onConfirm={() => void go()}
      className="signout-plan"
    >
      <div className="choice-list" role="radiogroup">
        <label className="choice">
          <input type="radio" name="plan" checked={!remove} onChange={() => setRemove(false)} />
          <span>
            <span className="row-title">{localized("留在这台 {device} 上", "Keep them on this {device}", { device })}</span>
            <span className="row-hint">
              {localized(
                "团队工作区继续加密保存在这里，只有你的账号再登录后才能打开；其他账号登录这台 {device} 看不到它们。",
                "The team workspaces stay here, encrypted, and only your account can open them after signing in again; another account signing in on this {device} doesn't see them.",
                { device },
              )}
            </span>
          </span>
        </label>
        <label className="choice">
          <input type="radio" name="plan" checked={remove} onChange={() => setRemove(true)} />
          <span>
            <span className="row-title">{localized("把这台 {device} 移出团队", "Remove this {device} from my teams", { device })}</span>
            <span className="row-hint">
              {localized(
                "云端注销这台 {device}：它的团队密钥被删除，Admin 的电脑会给它能打开的环境换新密钥；这里的团队副本、密钥和设备身份一起删掉。之后再登录，要重新配对这台 {device}。",
                "The cloud signs this {device} out of your teams: its key grants are deleted, and your Admins' computers give the environments it could open new keys. The team copies, their keys and this {device}'s identity are deleted here. Signing in again means pairing this {device} again.",
                { device },
              )}
            </span>
            {sole.length ? (
              <span className="sui-error">
                {localized("这台 {device} 是 {teams} 唯一的 Admin 设备：移出后，要用团队的恢复码才能重新拿回 Admin 权限。", "This {device} is the only Admin device of {teams}. After removing it, only the team's recovery code gets Admin access back.", {
                  device,
                  teams: joinNames(sole),
                })}
              </span>
            ) : null}
          </span>
        </label>
      </div>
    </ConfirmationDialog>
  );
}

export function AccountPane() {
  useLanguage();
  const { app } = useAppStore();
  const account = app?.account;
  const device = deviceWordOf(app?.platform);
  const tablet = pageMode.isRemote;
  const [signingIn, setSigningIn] = useState(false);
  const [plan, setPlan] = useState<PlanTeam[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  const signIn = async () => {
    setError(null);
    await signInAccount(setSigningIn, (text) => setError(text));
  };

  const askSignOut = async () => {
    try {
      const answer = await rpcCall<{ teams?: PlanTeam[] }>("account.signOutPlan");
      const teams = answer?.teams ?? [];
      if (teams.length) setPlan(teams);
      else await signOut(false, device);
    } catch (failure) {
      toast("error", errorText(failure));
    }
  };

  return (
    <div className="mg-pane">
      <p className="row-hint">{localized("Solvance 账号（Google 登录）。不登录也能用全部单机功能。", "Your Solvance account (Sign in with Google). Every local feature works without signing in.")}</p>
      <div className="mg-head row-title">{localized("账号", "Account")}</div>
      <div className="group">
        {account?.signedIn ? (
          <div className="row">
            <div className="row-main account-row">
              <Avatar name={account.name || account.email} size={32} />
              <div>
                <div className="row-title">{account.name || account.email}</div>
                <div className="row-hint">
                  {account.email} · {localized("这台 {device} 的设备密钥只留在它上面，不上传", "This {device}'s device key stays on it, never uploaded", { device })}
                </div>
              </div>
            </div>
            {tablet ? (
              <span className="row-hint">{localized("在电脑上退出登录", "Sign out on the computer")}</span>
            ) : (
              <ConfirmButton label={localized("退出登录", "Sign out")} confirmLabel={localized("确认退出？", "Sign out?")} onConfirm={() => void askSignOut()} />
            )}
          </div>
        ) : (
          <div className="row" data-wrap="">
            <div className="row-main">
              <div className="row-title">{localized("还没登录", "Not signed in")}</div>
              <div className="row-hint">
                {tablet
                  ? localized("登录 Solvance 账号要在电脑上的 Lanternix 里做：浏览器登录在那台电脑上完成。", "Sign in to Solvance in Lanternix on the computer: the browser sign-in happens there.")
                  : localized(
                      "登录后可以新建团队工作区、接受同事的邀请；个人工作区和本机配置不受影响。登录在浏览器里完成（loopback + PKCE），Lanternix 不经手你的 Google 密码。",
                      "Sign in to create team workspaces and accept invites from teammates; your personal workspace and local config stay as they are. Sign-in happens in your browser (loopback + PKCE), so Lanternix never handles your Google password.",
                    )}
              </div>
              {error ? <div className="sui-error">{error}</div> : null}
            </div>
            {tablet ? null : (
              <Button size="sm" busy={signingIn} onClick={() => void signIn()}>
                {localized("登录", "Sign in")}
              </Button>
            )}
          </div>
        )}
      </div>
      <div className="mg-head row-title">{localized("设备", "Devices")}</div>
      <div className="group">
        <SettingRow title={localized("这台 {device}", "This {device}", { device })} hint={localized(
                "设备私钥（X25519）只存在这台 {device} 上，加密保存（加密用的密钥{place}），从不上传。团队的连接配置用它解开，在这台 {device} 上解密后直连数据库。",
                "Its private device key (X25519) stays on this {device}, encrypted with a key kept {place}, and is never uploaded. It unlocks the team's connection config, which is decrypted on this {device} before connecting straight to the database.",
                { device, place: vaultKeyPlace() },
              )}>
        </SettingRow>
        <SettingRow title={localized("已登录的设备", "Signed-in devices")} hint={localized(
                "solvance.com 账号页面上 Lanternix 的卡片列出你的团队和已登录的设备，可以让其中任何一台退出。",
                "The Lanternix card on your solvance.com account page lists your teams and signed-in devices, and can sign any of them out.",
              )}>
          <Button size="sm" variant="secondary" onClick={() => void openLink(ACCOUNT_PAGE)}>
            {localized("打开账号页面", "Open account page")}
          </Button>
        </SettingRow>
        <SettingRow title={localized("加第二台电脑", "Add another computer")} hint={localized(
                "在新电脑上登录同一个账号，和成员加入一样核对 4 位码，从这台设备把密钥接过去。",
                "Sign in with the same account on the new computer and check the 4-digit code, just as a new member would; it then takes over the keys from this device.",
              )}>
        </SettingRow>
      </div>
      <p className="row-hint">
        {localized(
          "云端只存密文：Solvance 的服务器读不到你的数据库密码和语句。所有设备都丢了时，团队 Admin 用恢复码重新接管。",
          "The cloud only stores ciphertext: Solvance's servers can't read your database passwords or statements. If every device is lost, a team Admin takes back control with the recovery code.",
        )}
      </p>
      {plan ? <PlanDialog teams={plan} device={device} onClose={() => setPlan(null)} /> : null}
    </div>
  );
}
