// Updates: the version and platform, the update state with checking and installing after a
// confirmation, and what the updater checks before it installs anything.

import { useState } from "react";
import { pageMode } from "../client";
import { localized, useLanguage } from "../i18n/lang";
import { Button, ConfirmationDialog, Dot } from "../kit";
import { useAppStore } from "../state/appStore";
import { openLink } from "../state/links";
import { BUSY_STATES, checkForUpdate, installUpdate, updateLine, updateStatus } from "./updateStatus";
import { SettingRow } from "./SettingRow";

export const PRODUCT_SITE = "https://solvance.com/lanternix";

function platformName(platform: string | undefined): string {
  if (platform === "mac") return "macOS";
  if (platform === "windows") return "Windows";
  return "Linux";
}

function lastLooked(at: string): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleString(localized("zh-CN", "en-US"), { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

export function UpdatesPane() {
  useLanguage();
  const { app } = useAppStore();
  const s = updateStatus.use();
  const [asking, setAsking] = useState(false);
  const tablet = pageMode.isRemote;
  const busy = BUSY_STATES.includes(s.state ?? "");
  const tone = s.state === "available" ? "warn" : s.state === "failed" ? "bad" : busy ? "busy" : "on";
  const v = s.version ?? "";
  return (
    <div className="mg-pane">
      <div className="group">
        <div className="row">
          <div className="row-main about-row">
            <img src="./icon.png" alt="" width={40} height={40} />
            <div>
              <div className="row-title">Lanternix {app?.version ?? s.current ?? ""}</div>
              <div className="row-hint">
                Solvance · {platformName(app?.platform)} · {localized("查询和结果只在你本机、你的数据库和你选的模型之间流动", "Queries and results only travel between this device, your databases and the model you pick")}
              </div>
            </div>
          </div>
          <Button size="sm" variant="secondary" onClick={() => void openLink(PRODUCT_SITE)}>
            {localized("官网", "Website")}
          </Button>
        </div>
      </div>
      {!tablet && s.supported ? (
        <>
          <div className="mg-head row-title">{localized("更新", "Updates")}</div>
          <div className="group">
            <div className="row" data-wrap="">
              <div className="row-main">
                <div className="row-title">
                  <Dot tone={tone} /> Lanternix {s.current ?? app?.version ?? ""}
                </div>
                <div className="row-hint update-line">{updateLine(s)}</div>
              </div>
              <div className="row-actions">
                {s.state === "available" && s.installable ? (
                  <Button size="sm" onClick={() => setAsking(true)}>
                    {localized("安装并重启", "Install and restart")}
                  </Button>
                ) : null}
                <Button size="sm" variant="secondary" disabled={busy} onClick={() => void checkForUpdate()}>
                  {localized("现在检查", "Check now")}
                </Button>
              </div>
            </div>
            {s.state === "available" && s.notes ? (
              <SettingRow title={localized("{v} 的新内容", "What’s new in {v}", { v })} hint={s.notes}>
              </SettingRow>
            ) : null}
            {s.state === "available" && !s.installable && s.why ? (
              <div className="row">
                <div className="row-hint">{s.why}</div>
              </div>
            ) : null}
          </div>
          <p className="row-hint">
            {s.checkedAt ? localized("上次检查：{w}。", "Last looked {w}. ", { w: lastLooked(s.checkedAt) }) : null}
            {localized(
              "Lanternix 启动时和每天各查一次更新，只有你同意才安装。每个更新都先核对 Lanternix 的签名密钥；对不上的一律拒绝，什么都不装。",
              "Lanternix looks for an update when it starts and once a day, and installs one only when you say so. Every update is checked against Lanternix’s signing key first; one that doesn’t match is refused and nothing is installed.",
            )}
          </p>
        </>
      ) : null}
      {!tablet && !s.supported ? (
        <p className="row-hint">{localized("这个版本不自动更新（开发版或从安装盘直接运行）：到官网下载新版本。", "This build doesn't update itself (a development build, or run from the disk image): get new versions from the website.")}</p>
      ) : null}
      {asking ? (
        <ConfirmationDialog
          title={localized("安装 Lanternix {v}？", "Install Lanternix {v}?", { v })}
          sub={localized(
            "Lanternix 会下载它、核对签名、安装，然后重启。重启时 MCP 服务会停一下（正在等待审批的写入会被拒绝），Agent 正在进行的回复会中断，连着的平板会自己重连。数据库连接、密码和历史都不受影响。",
            "Lanternix downloads it, checks its signature, installs it and restarts. While it restarts the MCP server stops for a moment (writes waiting for approval are refused), Agent replies in progress stop, and connected tablets reconnect by themselves. Connections, passwords and history stay as they are.",
          )}
          cancelLabel={localized("取消", "Cancel")}
          confirmLabel={localized("安装并重启", "Install and restart")}
          onClose={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void installUpdate();
          }}
        />
      ) : null}
    </div>
  );
}
