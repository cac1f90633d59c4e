// The owner's share sheet for one team connection: everyone's level, each member's own level
// (never above the role), who would lose access and which of their computers are verified.
// Saving sends "conn.share"; new keys or members still without a verified computer end in a
// result sheet that lists the passwords to change.

import { useEffect, useState } from "react";
import { pageMode, rpcCall } from "../client";
import { signShare } from "../client/signing";
import { signAfterLock } from "../tablet/lockedSigning";
import { NotFoundSheet } from "../editors/NotFoundSheet";
import { errorText } from "../i18n/errorText";
import { localized, useLanguage } from "../i18n/lang";
import { Alert, Avatar, Button, copyWithToast, Icon, Loading, Segmented, Select, Sheet } from "../kit";
import { reloadTree } from "../state/appStore";
import { close } from "../state/navigation";
import {
  changeListText,
  changeText,
  changeTitle,
  initialForm,
  joinWho,
  losingAccess,
  memberLine,
  memberWho,
  newLevel,
  readShareAnswer,
  resultTitle,
  rotateText,
  signedShareForm,
  unverifiedHolders,
  waitingText,
  withMemberChoice,
  type Granted,
  type Level,
  type ShareAnswer,
  type ShareForm,
  type ShareInfo,
  type ShareMember,
} from "./shareRules";

type Loaded = { kind: "loading" } | { kind: "failed"; error: string } | { kind: "ready"; info: ShareInfo };

export function ShareSheet({ id }: { id: string }) {
  useLanguage();
  const [loaded, setLoaded] = useState<Loaded>({ kind: "loading" });
  const [result, setResult] = useState<{ answer: ShareAnswer; name: string } | null>(null);
  useEffect(() => {
    rpcCall<ShareInfo>("conn.shareInfo", { id }).then(
      (info) => setLoaded({ kind: "ready", info: { ...info, members: Array.isArray(info.members) ? info.members : [] } }),
      (failure) => setLoaded({ kind: "failed", error: errorText(failure) }),
    );
  }, [id]);

  if (result) return <ShareResult answer={result.answer} name={result.name} />;
  if (loaded.kind === "loading")
    return (
      <Sheet narrow title={localized("共享…", "Share…")} onClose={close} className="share-sheet">
        <Loading text={localized("正在读取…", "Loading…")} />
      </Sheet>
    );
  if (loaded.kind === "failed") return <NotFoundSheet title={localized("不能共享", "Can't share")} text={loaded.error} />;
  return <ShareEditor info={loaded.info} onResult={(answer, name) => setResult({ answer, name })} />;
}

function ShareEditor({ info, onResult }: { info: ShareInfo; onResult: (answer: ShareAnswer, name: string) => void }) {
  const [form, setForm] = useState<ShareForm>(() => initialForm(info));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const name = info.name ?? info.id;
  const env = info.envName ?? "";
  const losing = losingAccess(form, info.members);
  const unverified = unverifiedHolders(form, info.members);

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      // A share asked for from a tablet goes with the decision signed by this device's key, once
      // the person passed the app lock for it; turning the lock away ends the save quietly.
      const signature = pageMode.isRemote
        ? await signAfterLock(localized("共享 {name}", "Share {name}", { name }), () => signShare(info.id, signedShareForm(form)))
        : undefined;
      if (signature === null) return;
      const answer = readShareAnswer(
        await rpcCall("conn.share", { id: info.id, all: form.all, members: form.members, ...(signature !== undefined ? { signature } : {}) }),
      );
      await reloadTree().catch(() => undefined);
      if (answer.rotated || answer.waiting.length) onResult(answer, name);
      else close();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const title = (
    <span className="share-title">
      {localized("共享 {name}", "Share {name}", { name })}
      {env ? ` · ${env}` : ""}
      {info.envProtected ? <Icon name="lock" size={14} /> : null}
    </span>
  );
  return (
    <Sheet
      title={title}
      sub={localized(
        "只有你能修改、删除或取消共享。钥匙由这台电脑封装给对方的电脑，云端只有密文；任何人都看不到密码。",
        "Only you can change, delete or unshare it. This computer seals its keys to their computers; the cloud only stores ciphertext, and nobody is ever shown a password.",
      )}
      onClose={close}
      dismissable={!busy}
      busy={busy}
      error={error}
      className="share-sheet"
      hint={
        <span className="share-mycode" title={localized("同事核对你的电脑时，念这串数字给 TA 听", "Read this to a teammate who checks your computer")}>
          {localized("这台电脑的安全码", "This computer's safety code")} <code>{info.myCode}</code>
        </span>
      }
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={close} disabled={busy}>
            {localized("取消", "Cancel")}
          </Button>
          <Button variant={losing.length ? "danger" : "primary"} busy={busy} onClick={() => void save()}>
            {losing.length ? localized("保存并换钥", "Save and rotate keys") : localized("保存", "Save")}
          </Button>
        </div>
      }
    >
      {!info.trusted ? (
        <Alert tone="warning">
          {localized("这台电脑打不开它的共享名单（被改过，或者不是这台电脑存的）：保存会以这里选的为准。", "This computer can't open its sealed share list (it was changed, or saved elsewhere): saving makes what you pick here the list.")}
        </Alert>
      ) : null}
      <section className="share-all">
        <div className="share-all-head">
          <div>
            <div className="share-all-title">{localized("团队所有人", "Everyone in the team")}</div>
            <div className="share-hint">
              {localized("包括以后加入的人：TA 的电脑配对之后，你的 Lanternix 在线时自动送达。", "People who join later too: it reaches them once their computer is paired and your Lanternix is online.")}
            </div>
          </div>
          <Segmented<Level>
            label={localized("团队所有人", "Everyone in the team")}
            value={form.all}
            onChange={(all) => setForm((old) => ({ ...old, all }))}
            options={[
              { value: "none", label: localized("不共享", "Not shared") },
              { value: "read", label: localized("只读", "Read-only") },
              { value: "write", label: localized("读写", "Read-write") },
            ]}
          />
        </div>
        <div className="share-hint">
          {localized(
            "只读：只给只读账号，TA 在数据库层面写不进去。读写：两个账号都给。每个人最多到 TA 的角色在这个环境的权限。",
            "Read-only: only the read-only account reaches them, so the database itself refuses their writes. Read-write: both accounts. Nobody gets more than their role allows in this environment.",
          )}
          {info.softReadOnly
            ? ` ${localized("这个连接只有读写账号（软只读）：只读共享也会拿到它，只读靠 app 判断。", "This connection only has a read-write account (soft read-only): a read-only share gets it too, and the app enforces read-only.")}`
            : null}
        </div>
      </section>
      <section className="share-members">
        {info.members.length ? (
          info.members.map((member) => <MemberRow key={member.memberId} form={form} member={member} env={env} onChoice={(choice) => setForm((old) => withMemberChoice(old, member.memberId, choice))} />)
        ) : (
          <div className="share-empty">{localized("团队里还没有别人。", "Nobody else is in the team yet.")}</div>
        )}
      </section>
      {unverified.length ? (
        <Alert tone="warning">
          {localized(
            "{who} 有未验证的设备：钥匙只送到已验证的设备。安全码可以当面或在可信的通话里和对方核对。",
            "{who} has a device that isn't verified: keys only go to verified devices. You can compare safety codes in person or on a call you trust.",
            { who: joinWho(unverified.map(memberWho)) },
          )}
        </Alert>
      ) : null}
      {losing.length ? (
        <Alert tone="negative">
          <strong>{localized("{who} 会失去访问", "{who} will lose access", { who: joinWho(losing.map(memberWho)) })}</strong> {rotateText(info)}
        </Alert>
      ) : null}
      {info.tunnel ? (
        <div className="share-hint">
          {localized("经由 SSH 隧道 {t}：共享的人只能随这个连接使用它，看不到也改不了它的设置。", "Through the SSH tunnel {t}: whoever it is shared with can use it with this connection only — never see or change it.", {
            t: info.tunnel.name ?? "SSH",
          })}
        </div>
      ) : null}
    </Sheet>
  );
}

function MemberRow({ form, member, env, onChoice }: { form: ShareForm; member: ShareMember; env: string; onChoice: (choice: "" | Granted) => void }) {
  const level = newLevel(form, member);
  const own = form.members[member.memberId] ?? "";
  const who = memberWho(member);
  return (
    <div className="share-member" data-member-id={member.memberId}>
      <Avatar name={who} size={28} />
      <div className="share-member-main">
        <div className="share-member-name">{who}</div>
        <div className="share-member-line">{memberLine(form, member, env)}</div>
        {level !== "none" ? <DeviceList member={member} /> : null}
      </div>
      <Select<"" | Granted>
        size="sm"
        label={localized("{who} 的权限", "{who}'s access", { who })}
        value={own}
        disabled={member.ceiling === "none"}
        onChange={onChoice}
        options={[
          { value: "", label: form.all === "none" ? localized("不共享", "Not shared") : localized("同所有人", "As everyone") },
          { value: "read", label: localized("只读", "Read-only") },
          { value: "write", label: localized("读写", "Read-write") },
        ]}
      />
    </div>
  );
}

function DeviceList({ member }: { member: ShareMember }) {
  if (!member.devices.length) return <div className="share-devices share-hint">{localized("还没有配对的电脑：配对之后自动送达", "No paired computer yet: it reaches them once one is paired")}</div>;
  return (
    <ul className="share-devices">
      {member.devices.map((device) => (
        <li
          key={device.id}
          data-verified={device.verified}
          title={
            device.verified
              ? localized("已验证：这台设备是用 4 位码配对进团队的（Admin 或 TA 自己的另一台电脑核对过）", "Verified: this device was paired into the team with the 4-digit code (by an Admin, or by their own other computer)")
              : localized("未验证：还没有团队成员为这台设备作证，钥匙暂时不会送给它", "Not verified: no teammate has vouched for this device yet, so it gets no keys for now")
          }
        >
          <Icon name={device.verified ? "check" : "warn"} size={12} />
          <span className="share-device-label">{device.label || localized("电脑", "Computer")}</span>
          <code>{device.safetyCode}</code>
        </li>
      ))}
    </ul>
  );
}

function ShareResult({ answer, name }: { answer: ShareAnswer; name: string }) {
  const entries = answer.changePasswords;
  return (
    <Sheet
      narrow
      title={resultTitle(answer, name)}
      onClose={close}
      dismissable={false}
      className="share-result"
      footer={
        <div className="sui-dialog-actions">
          {entries.length ? (
            <Button variant="secondary" onClick={() => void copyWithToast(changeListText(entries))}>
              {localized("复制清单", "Copy list")}
            </Button>
          ) : null}
          <Button onClick={close}>{localized("完成", "Done")}</Button>
        </div>
      }
    >
      {entries.map((entry, i) => (
        <Alert key={i} tone="warning">
          <strong>{changeTitle(entry)}</strong> {changeText(entry)}
        </Alert>
      ))}
      {answer.waiting.length ? <Alert>{waitingText(answer.waiting)}</Alert> : null}
    </Sheet>
  );
}
