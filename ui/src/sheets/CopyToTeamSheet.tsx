// Copy a personal connection into a team workspace: pick the team and one of its environments
// the member's role can use; the copy there is the member's own and not shared yet.

import { useEffect, useState } from "react";
import { rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { localized, useLanguage } from "../i18n/lang";
import { Alert, Button, Field, Loading, Select, Sheet, toast } from "../kit";
import { useAppStore } from "../state/appStore";
import { close } from "../state/navigation";

export interface CopyTarget {
  id: string;
  name: string;
  envs: { id: string; name: string; protected?: boolean; aiPolicy?: string }[];
}

export function envOptionLabel(env: CopyTarget["envs"][number]): string {
  const ai = env.aiPolicy === "off" ? localized("AI：关闭", "AI: off") : env.aiPolicy === "schema" ? localized("AI：仅结构", "AI: structure only") : localized("AI：结构 + 数据", "AI: structure + data");
  return `${env.name}${env.protected ? " 🔒" : ""} · ${ai}`;
}

export function CopyToTeamSheet({ id }: { id: string }) {
  useLanguage();
  const { tree } = useAppStore();
  const conn = tree?.envs.flatMap((e) => e.connections).find((c) => c.id === id);
  const [targets, setTargets] = useState<CopyTarget[] | null>(null);
  const [teamId, setTeamId] = useState<string | null>(null);
  const [envId, setEnvId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    rpcCall<CopyTarget[]>("conn.copyTargets").then(
      (list) => {
        const all = Array.isArray(list) ? list : [];
        setTargets(all);
        setTeamId(all[0]?.id ?? null);
        setEnvId(all[0]?.envs[0]?.id ?? null);
      },
      (failure) => {
        setTargets([]);
        setError(errorText(failure));
      },
    );
  }, []);
  const team = targets?.find((t) => t.id === teamId) ?? null;
  const env = team?.envs.find((e) => e.id === envId) ?? null;
  const name = conn?.name ?? id;

  const copy = async () => {
    if (!team || !env) return;
    setBusy(true);
    setError(null);
    try {
      await rpcCall("conn.copyTo", { id, workspaceId: team.id, envId: env.id });
      toast("ok", () => localized("已复制到 {team} · {env}：在那里是你的、还没共享，要给团队用就「共享…」", "Copied to {team} · {env}: it's yours there and not shared yet — Share… it when the team should use it", { team: team.name, env: env.name }));
      close();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Sheet
      narrow
      title={localized("复制「{n}」到团队", 'Copy "{n}" to a team', { n: name })}
      sub={localized(
        "团队里的这一份归你、不共享；那个环境的规则（受保护、TLS、AI 策略、角色上限）对它生效。个人工作区里的这一份不变。",
        "The team's copy is yours and unshared; that environment's rules (protected, TLS, AI policy, the role ceiling) apply to it. The one in your Personal workspace stays as it is.",
      )}
      onClose={close}
      busy={busy}
      error={error}
      className="copy-sheet"
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={close} disabled={busy}>
            {localized("取消", "Cancel")}
          </Button>
          <Button primary busy={busy} disabled={!env} onClick={() => void copy()}>
            {localized("复制", "Copy")}
          </Button>
        </div>
      }
    >
      {targets === null ? <Loading /> : null}
      {targets && !targets.length ? (
        <Alert>{localized("还没有可以放进去的团队工作区：先新建或加入一个团队。", "There's no team workspace to put it in yet: create or join a team first.")}</Alert>
      ) : null}
      {targets && targets.length ? (
        <>
          <Field label={localized("团队", "Team")}>
            <Select
              label={localized("团队", "Team")}
              value={teamId}
              block
              options={targets.map((t) => ({ value: t.id, label: t.name }))}
              onChange={(v) => {
                setTeamId(v);
                setEnvId(targets.find((t) => t.id === v)?.envs[0]?.id ?? null);
              }}
            />
          </Field>
          {team && !team.envs.length ? (
            <Alert tone="warning">{localized("这个团队里没有你的角色能用的环境", "No environment of this team that your role can use")}</Alert>
          ) : (
            <Field label={localized("环境", "Environment")} hint={env?.protected ? localized("受保护：写入都要输入环境名确认", "Protected: every write asks for the environment name") : undefined}>
              <Select label={localized("环境", "Environment")} value={envId} block options={(team?.envs ?? []).map((e) => ({ value: e.id, label: envOptionLabel(e) }))} onChange={setEnvId} />
            </Field>
          )}
        </>
      ) : null}
    </Sheet>
  );
}
