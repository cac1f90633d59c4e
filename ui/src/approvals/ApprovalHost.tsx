// The approval host, mounted once for the page: it keeps the queue of writes waiting for a
// person, shows the first one as a dialog that cannot be dismissed (or the list of all of them),
// and answers through "approval.answer".

import { useEffect, useState } from "react";
import { signApproval } from "../client/signing";
import { signAfterLock } from "../tablet/lockedSigning";
import { hasTabletApp } from "../tablet/native";
import { showingApprovals } from "../tablet/notifications";
import { onCoreEvent, pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { localized, useLanguage } from "../i18n/lang";
import { Alert, Button, Dialog, Field, Icon, TextInput, toast, useNow } from "../kit";
import { linkRoute, takeLinkRoute } from "../shell/appLinks";
import { smallStore } from "../state/smallStore";
import { allowReady, approvalSub, approvalTitle, clock, estimateText, expiresMs, mergeApprovals, requesterName, shortStatement, WARN_LEFT_MS, type Approval } from "./approvalTexts";

export const approvalQueue = smallStore<Approval[]>([]);
const listOpen = smallStore(false);

function merge(incoming: unknown[]): void {
  approvalQueue.set((old) => mergeApprovals(old, incoming));
}

function drop(id: string): void {
  approvalQueue.set((old) => old.filter((a) => a.id !== id));
}

async function loadPending(): Promise<void> {
  const list = await rpcCall<unknown>("approval.pending");
  merge(Array.isArray(list) ? list : []);
}

function followRoute(): void {
  const route = takeLinkRoute();
  if (!route) return;
  loadPending().then(
    () => {
      if (route.kind === "approvals") return listOpen.set(true);
      const found = approvalQueue.get().find((a) => a.id === route.id);
      if (!found)
        return toast("info", () => localized("这个审批已经结束了：在别的屏幕上处理过，或者已经过期", "This approval is no longer waiting: it was answered on another screen, or it expired"));
      approvalQueue.set((old) => [found, ...old.filter((a) => a.id !== found.id)]);
      listOpen.set(false);
    },
    (error) => toast("error", errorText(error)),
  );
}

function useApprovalEvents(): void {
  useEffect(() => {
    loadPending().catch(() => undefined);
    const offs = [
      onCoreEvent("approval", (payload) => {
        merge([payload]);
      }),
      onCoreEvent("approval.resolved", (payload) => {
        const { id, state, answeredBy } = (payload ?? {}) as { id?: string; state?: string; answeredBy?: { kind?: string; screen?: { name?: string } } };
        const known = approvalQueue.get().find((a) => a.id === id);
        if (!id || !known) return;
        drop(id);
        if (state === "expired")
          toast("info", () => localized("{c} 的写入请求 10 分钟内没人处理，已过期并拒绝", "{c}'s write request expired after 10 minutes without an answer and was refused", { c: requesterName(known) }));
        else if (answeredBy?.kind === "remote" && !pageMode.isRemote) {
          const s = answeredBy.screen?.name ?? "";
          toast("info", () => (state === "allowed" ? localized("已在 {s} 上允许", "Allowed on {s}", { s }) : localized("已在 {s} 上拒绝", "Denied on {s}", { s })));
        }
      }),
      onCoreEvent("remote", (payload) => {
        if ((payload as { state?: string } | null)?.state === "open") loadPending().catch(() => undefined);
      }),
      linkRoute.sub(followRoute),
    ];
    followRoute();
    return () => offs.forEach((off) => off());
  }, []);
}

function ApprovalDialog({ approval, others }: { approval: Approval; others: number }) {
  const now = useNow(500);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState<"allow" | "deny" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const left = expiresMs(approval) - now;
  const expired = left <= 0;
  useEffect(() => {
    if (!expired) return;
    const timer = setTimeout(() => drop(approval.id), 5000);
    return () => clearTimeout(timer);
  }, [expired, approval.id]);

  const answer = async (decision: "allow" | "deny") => {
    if (busy || expired) return;
    if (decision === "allow" && !allowReady(approval, typed)) return;
    setBusy(decision);
    setError(null);
    try {
      // On a tablet the answer goes with a decision signed by this device's key, once the person
      // passed the app lock for it.
      const signature = pageMode.isRemote
        ? await signAfterLock(localized("签名你对电脑的回答", "Sign your answer on the computer"), () => signApproval(approval, decision))
        : undefined;
      if (signature === null) return;
      await rpcCall("approval.answer", {
        id: approval.id,
        decision,
        ...(decision === "allow" && approval.protected ? { typedEnvName: typed.trim() } : {}),
        ...(signature !== undefined ? { signature } : {}),
      });
      drop(approval.id);
    } catch (failure) {
      const code = (failure as { code?: string }).code;
      if (code === "not_found") drop(approval.id);
      else if (code === "approval_expired") setError(localized("已过期：这次写入已被拒绝", "Expired: this write was refused"));
      else if (code !== "canceled") setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  };

  const estimate = estimateText(approval);
  const title = approvalTitle(approval);
  return (
    <Dialog
      title={
        <>
          {title.before}
          <EnvName approval={approval} />
          {title.after}
        </>
      }
      sub={approvalSub(approval, others)}
      onClose={() => undefined}
      dismissable={false}
      tone={approval.protected ? "danger" : undefined}
      className="approval-dialog"
      focusMode={approval.protected ? "field" : "dialog"}
      footer={
        <div className="sui-dialog-actions approval-foot">
          <span className={`approval-left${left <= WARN_LEFT_MS ? " warn" : ""}`}>
            {expired ? localized("已过期", "Expired") : localized("{t} 后过期（过期即拒绝）", "Expires in {t} (then it's refused)", { t: clock(left) })}
          </span>
          {error ? <span className="sui-error">{error}</span> : null}
          <Button variant="secondary" busy={busy === "deny"} disabled={expired || busy !== null} onClick={() => void answer("deny")}>
            {localized("拒绝", "Deny")}
          </Button>
          <Button variant={approval.protected ? "danger" : "primary"} busy={busy === "allow"} disabled={expired || busy !== null || !allowReady(approval, typed)} onClick={() => void answer("allow")}>
            {localized("允许这一次", "Allow once")}
          </Button>
        </div>
      }
    >
      <pre className="approval-sql">{approval.statement}</pre>
      {estimate ? <p className="row-hint">{estimate}</p> : <Alert tone="warning">{localized("影响范围没法预估：仔细看清语句再决定", "Can't estimate what this affects: read the statement carefully before deciding")}</Alert>}
      {approval.protected ? (
        <Field label={localized("{env} 受保护，输入 {env} 以允许", "{env} is protected. Type {env} to allow", { env: approval.envName })}>
          <TextInput value={typed} onChange={setTyped} placeholder={approval.envName} autoFocus onEnter={() => void answer("allow")} aria-label={localized("环境名", "Environment name")} />
        </Field>
      ) : null}
    </Dialog>
  );
}

/** The environment's name, with the lock of a protected one drawn rather than left to the fonts. */
function EnvName({ approval }: { approval: Approval }) {
  return (
    <>
      {approval.envName}
      {approval.protected ? (
        <>
          {" "}
          <Icon name="lock" size={14} title={localized("受保护", "Protected")} />
        </>
      ) : null}
    </>
  );
}

function ApprovalList({ queue }: { queue: Approval[] }) {
  const now = useNow(1000);
  return (
    <Dialog
      title={localized("等待审批的写入", "Writes waiting for approval")}
      sub={queue.length ? localized("{n} 个，先到的在前面", "{n}, oldest first", { n: queue.length }) : undefined}
      onClose={() => listOpen.set(false)}
      className="approval-list"
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={() => listOpen.set(false)}>
            {localized("关闭", "Close")}
          </Button>
        </div>
      }
    >
      {queue.length === 0 ? <p className="row-hint">{localized("现在没有等待审批的写入。", "Nothing is waiting for approval right now.")}</p> : null}
      {queue.map((a) => {
        const left = expiresMs(a) - now;
        return (
          <button
            key={a.id}
            type="button"
            className="approval-row"
            onClick={() => {
              approvalQueue.set((old) => [a, ...old.filter((x) => x.id !== a.id)]);
              listOpen.set(false);
            }}
          >
            <span className="row-title">
              {requesterName(a)} · <EnvName approval={a} />
            </span>
            <code className="row-hint">{shortStatement(a.statement)}</code>
            <span className={`approval-left${left <= WARN_LEFT_MS ? " warn" : ""}`}>{left > 0 ? clock(left) : localized("已过期", "Expired")}</span>
          </button>
        );
      })}
    </Dialog>
  );
}

export function ApprovalHost() {
  useLanguage();
  useApprovalEvents();
  const queue = approvalQueue.use();
  const showList = listOpen.use();
  const first = queue[0];
  const shown = showList ? "all" : (first?.id ?? null);
  // A tablet app would otherwise notify about the very approval this screen shows.
  useEffect(() => {
    if (pageMode.isRemote && hasTabletApp()) showingApprovals(shown);
  }, [shown]);
  if (showList) return <ApprovalList queue={queue} />;
  if (!first) return null;
  return <ApprovalDialog key={first.id} approval={first} others={queue.length - 1} />;
}

/** Opens the list of waiting writes (from a menu or a link). */
export const openApprovalList = () => listOpen.set(true);
