// The one-time offer shortly after start to put lanx on the PATH, sign it in for the terminal
// and install the agent's helper tools; whatever the answer, it is not asked again.

import { useEffect, useState } from "react";
import { backendKind, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { localized, useLanguage } from "../i18n/lang";
import { Button, Dialog, toast } from "../kit";
import { setPrefs, useAppStore } from "../state/appStore";
import { approvalQueue } from "../approvals/ApprovalHost";
import { consentQueue } from "../approvals/ConsentHost";
import { navigation } from "../state/navigation";
import type { ToolsStatus } from "./mcp/CliBlock";

export const OFFER_DELAY_MS = 1500;

export type OfferStep = "path" | "setup" | "tools";

export function neededSteps(s: ToolsStatus | null | undefined): OfferStep[] {
  const steps: OfferStep[] = [];
  if (s?.lanx?.path && !s.lanx.onPath) steps.push("path");
  if (s?.lanx?.path && !s.lanx.configured) steps.push("setup");
  if (s?.shell?.supported && (!s.jq?.ok || !s.python?.ok)) steps.push("tools");
  return steps;
}

function missingText(s: ToolsStatus): string {
  const parts: string[] = [];
  if (!s.jq?.ok) parts.push("jq");
  if (!s.python?.ok) parts.push(s.python?.missing || "Python 3.12");
  return parts.join(", ");
}

const done = () => void setPrefs({ toolsPrompted: true }).catch(() => undefined);

export function CliOffer() {
  useLanguage();
  const { app } = useAppStore();
  const { sheet } = navigation.use();
  // A request waiting for an answer comes first; the offer waits behind it.
  const approvals = approvalQueue.use();
  const consents = consentQueue.use();
  const waiting = approvals.length > 0 || consents.length > 0;
  const [status, setStatus] = useState<ToolsStatus | null>(null);
  const [ticked, setTicked] = useState<OfferStep[]>([]);
  const [busy, setBusy] = useState(false);
  const prompted = app?.prefs?.toolsPrompted !== false;
  const kind = backendKind();
  const here = kind === "desktop" || kind === "mock";
  useEffect(() => {
    if (!app || prompted || !here) return;
    const timer = setTimeout(() => {
      rpcCall<ToolsStatus>("tools.status").then(
        (s) => {
          const steps = neededSteps(s);
          if (!steps.length) return done();
          setTicked(steps);
          setStatus(s);
        },
        () => undefined,
      );
    }, OFFER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [Boolean(app), prompted, here]);

  if (!status || prompted || sheet || waiting) return null;
  const steps = neededSteps(status);
  const shell = status.shell?.supported === true;
  const close = () => {
    setStatus(null);
    done();
  };
  const install = async () => {
    setBusy(true);
    for (const [step, method] of [
      ["path", "cli.install"],
      ["setup", "cli.setup"],
    ] as const)
      if (ticked.includes(step)) await rpcCall(method).catch((error) => toast("error", errorText(error)));
    if (ticked.includes("tools")) {
      await rpcCall("tools.install").catch((error) => toast("error", errorText(error)));
      toast("info", () => localized("正在后台安装 Agent 工具，进度在 设置 → 这台电脑 → Claude Code", "Installing the Agent tools in the background. Progress: Settings → This computer → Claude Code"));
    }
    setBusy(false);
    close();
  };
  const rows: Record<OfferStep, [string, string]> = {
    path: [
      localized("把 lanx 加到 PATH", "Put lanx on the PATH"),
      localized("终端里直接输 lanx；可能要输一次管理员密码（lanx 在 {p}）", "Type lanx in any terminal. May ask for your admin password once (lanx is at {p})", { p: status.lanx?.path ?? "" }),
    ],
    setup: [localized("设置 lanx 的终端登录", "Sign lanx in for the terminal"), localized("生成一个 CLI token 存进 {dir}，随时可以吊销", "Creates a CLI token in {dir}. Revoke it any time", { dir: "~/.config/lanternix" })],
    tools: [
      localized("安装 Agent 需要的 jq / Python", "Install jq / Python for the Agent"),
      localized("电脑上有的直接用，只装缺的（{m}）：装在 Lanternix 自己的文件夹里，不改动系统，约 250 MB", "What the computer has is used; only the missing part is installed ({m}), into Lanternix's own folder, the system is left alone. About 250 MB", { m: missingText(status) }),
    ],
  };
  return (
    <Dialog
      title={shell ? localized("装上 lanx 命令和 Agent 工具？", "Set up the lanx command and the Agent tools?") : localized("装上 lanx 命令？", "Set up the lanx command?")}
      sub={
        shell
          ? localized("Lanternix 带了一个命令行工具 lanx；内置 Agent 也能在沙盒里用 Bash、jq 和 Python 处理大结果、读 Excel、导出文件。", "Lanternix comes with a command-line tool, lanx. The built-in Agent can also use Bash, jq and Python in a sandbox to handle big results, read Excel files and export files.")
          : localized("Lanternix 带了一个命令行工具 lanx：在任何终端或脚本里查询你的数据库，权限和你在 Lanternix 里一样。", "Lanternix comes with a command-line tool, lanx: query your databases from any terminal or script, with the same permissions you have in Lanternix.")
      }
      onClose={close}
      busy={busy}
      className="cli-offer"
      hint={localized("以后在 设置 → 这台电脑 → MCP 与 CLI / Claude Code 里也能改", "You can change this later in Settings → This computer → MCP & CLI / Claude Code")}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" disabled={busy} onClick={close}>
            {localized("以后再说", "Not now")}
          </Button>
          <Button primary busy={busy} disabled={!ticked.length} onClick={() => void install()}>
            {localized("安装", "Install")}
          </Button>
        </div>
      }
    >
      <div className="choice-list">
        {steps.map((step) => (
          <label className="choice" key={step}>
            <input type="checkbox" checked={ticked.includes(step)} onChange={(e) => setTicked((old) => (e.target.checked ? [...old, step] : old.filter((s) => s !== step)))} />
            <span>
              <span className="row-title">{rows[step][0]}</span>
              <span className="row-hint">{rows[step][1]}</span>
            </span>
          </label>
        ))}
      </div>
    </Dialog>
  );
}
