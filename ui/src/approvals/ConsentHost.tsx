// The consent host: outside AI clients authorised through the vendor's site ask this computer
// once before they may use a workspace; the first request shows as a dialog that cannot be
// dismissed, answered through "mcp.consent.answer".

import { useEffect, useState } from "react";
import { onCoreEvent, pageMode, rpcCall } from "../client";
import { isRecord, isText, readList } from "../client/shape";
import { errorText } from "../i18n/errorText";
import { localized, useLanguage } from "../i18n/lang";
import { Button, Dialog, toast } from "../kit";
import { connectedAppsPath } from "../settings/mcp/mcpTexts";
import { smallStore } from "../state/smallStore";

export interface ConsentRequest {
  id: string;
  clientName: string;
  workspace: { name: string; kind: "team" | "personal" };
  email?: string | null;
}

export const consentQueue = smallStore<ConsentRequest[]>([]);

/** A request as the dialog reads it; null without an id, a client name or a workspace name. */
export function readConsent(value: unknown): ConsentRequest | null {
  if (!isRecord(value) || !isText(value.id) || !isText(value.clientName) || !isRecord(value.workspace) || !isText(value.workspace.name)) return null;
  return {
    id: value.id,
    clientName: value.clientName,
    workspace: { name: value.workspace.name, kind: value.workspace.kind === "team" ? "team" : "personal" },
    email: isText(value.email) ? value.email : null,
  };
}

function add(incoming: unknown): void {
  const list = readList(incoming, readConsent);
  consentQueue.set((old) => [...old, ...list.filter((r) => !old.some((o) => o.id === r.id))]);
}

const remove = (id: string) => consentQueue.set((old) => old.filter((r) => r.id !== id));

function useConsentEvents(): void {
  useEffect(() => {
    if (pageMode.isRemote) return;
    rpcCall<unknown>("mcp.consent.pending").then(add, () => undefined);
    const offs = [
      onCoreEvent("mcp.consent", (payload) => add([payload])),
      onCoreEvent("mcp.consent.resolved", (payload) => {
        const id = (payload as { id?: string } | null)?.id;
        if (id) remove(id);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, []);
}

function ConsentDialog({ request, others }: { request: ConsentRequest; others: number }) {
  const [busy, setBusy] = useState(false);
  const c = request.clientName;
  const ws = request.workspace?.name ?? "";
  const team = request.workspace?.kind === "team";
  // An app is authorised through the vendor's site, so a personal workspace here is a signed-in one.
  const space = { teamName: team ? ws : null, signedIn: true };
  const answer = async (allow: boolean) => {
    setBusy(true);
    try {
      await rpcCall("mcp.consent.answer", { id: request.id, allow });
      toast("ok", () =>
        allow
          ? localized("已允许「{c}」使用 {ws}（可在 {path} 里断开）", "{c} may use {ws} now (disconnect it in {path})", { c, ws, path: connectedAppsPath(space) })
          : localized("已拒绝「{c}」使用 {ws}", "{c} was denied {ws}", { c, ws }),
      );
    } catch (error) {
      if ((error as { code?: string }).code !== "not_found") toast("error", errorText(error));
    } finally {
      setBusy(false);
      remove(request.id);
    }
  };
  return (
    <Dialog
      title={localized("允许「{c}」使用 {ws} 的 Lanternix？", "Allow {c} to use Lanternix in {ws}?", { c, ws })}
      sub={
        request.email
          ? localized("Solvance 网站已为 {e} 授权了这个应用；这台电脑只确认这一次。", "The Solvance website authorized this app for {e}; this computer confirms once.", { e: request.email })
          : localized("Solvance 网站已授权了这个应用；这台电脑只确认这一次。", "The Solvance website authorized this app; this computer confirms once.")
      }
      onClose={() => undefined}
      dismissable={false}
      busy={busy}
      className="consent-dialog"
      footer={
        <div className="sui-dialog-actions">
          {others > 0 ? <span className="row-hint">{localized("后面还有 {n} 个", "{n} more waiting", { n: others })}</span> : null}
          <Button variant="secondary" disabled={busy} onClick={() => void answer(false)}>
            {localized("拒绝", "Deny")}
          </Button>
          <Button primary busy={busy} onClick={() => void answer(true)}>
            {localized("允许", "Allow")}
          </Button>
        </div>
      }
    >
      <p>
        {team
          ? localized(
              "它能看到 {ws} 里共享的连接（你共享出去的、别人共享给你的），按你的角色和每个环境的 AI 策略封顶；看不到你自己没共享的连接、别的团队和你的个人工作区。",
              "It sees the connections shared in {ws} (yours shared, others' shared with you), capped by your role and each environment's AI policy — never your own unshared connections, other teams or your Personal workspace.",
              { ws },
            )
          : localized("它能看到你个人工作区里的连接；看不到任何团队的。", "It sees the connections of your Personal workspace — none of any team.")}
      </p>
      <p className="row-hint">
        {localized(
          "它能跑只读查询；每次写入都会在这里请你批准。只问这一次，之后在 {path} 里改或断开。",
          "It can run read-only queries; every write asks you here first. You are asked once; change or disconnect it in {path}.",
          { path: connectedAppsPath(space) },
        )}
      </p>
    </Dialog>
  );
}

export function ConsentHost() {
  useLanguage();
  useConsentEvents();
  const queue = consentQueue.use();
  if (pageMode.isRemote || !queue[0]) return null;
  return <ConsentDialog key={queue[0].id} request={queue[0]} others={queue.length - 1} />;
}
