// The row that signs the person in wherever a team step needs an account: on a tablet only the
// notice that sign-in happens on the computer; else the button, and while the browser is open a
// note that can stop waiting on screen (the browser sign-in itself carries on).

import { useRef, useState } from "react";
import { pageMode } from "../client";
import { localized } from "../i18n/lang";
import { Button } from "../kit";
import { signInAccount } from "../settings/AccountPane";

export function SignInRow() {
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const attempt = useRef(0);
  if (pageMode.isRemote)
    return <p className="row-hint">{localized("登录 Solvance 账号要在电脑上的 Lanternix 里做：浏览器登录在那台电脑上完成。", "Sign in to Solvance in Lanternix on the computer: the browser sign-in happens there.")}</p>;
  const start = () => {
    const mine = ++attempt.current;
    setError(null);
    void signInAccount(
      (on) => mine === attempt.current && setWaiting(on),
      (text) => mine === attempt.current && setError(text),
    );
  };
  if (waiting)
    return (
      <div className="ws-signin">
        <div className="row-main">
          <div className="row-title">{localized("已在浏览器里打开登录页", "Sign-in page opened in your browser")}</div>
          <div className="row-hint">{localized("用 Google 账号登录 Solvance，完成后会自动回到这里。", "Sign in to Solvance with your Google account. You'll come back here automatically when it's done.")}</div>
        </div>
        <Button
          size="sm"
          variant="ghost"
          onClick={() => {
            attempt.current++;
            setWaiting(false);
          }}
        >
          {localized("不等了", "Cancel")}
        </Button>
      </div>
    );
  return (
    <div className="ws-signin">
      <Button size="sm" onClick={start}>
        {localized("用 Google 登录", "Sign in with Google")}
      </Button>
      {error ? <span className="sui-error">{error}</span> : null}
    </div>
  );
}
