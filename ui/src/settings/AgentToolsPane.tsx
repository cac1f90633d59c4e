// The agent tools section of the Claude Code pane: the switch for the sandboxed command line and
// the helper programs it uses (lanx, jq, python3), with their install and its progress.

import { useEffect, useRef, useState } from "react";
import { onCoreEvent, pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { localized, useLanguage } from "../i18n/lang";
import { Button, Dot, Spinner, Switch, toast } from "../kit";
import { setPrefs, useAppStore } from "../state/appStore";
import type { ProgramStatus, ToolsStatus } from "./mcp/CliBlock";
import { SectionHead } from "./SettingRow";

export const LOG_LINES = 31;

function programLine(p: ProgramStatus | undefined, loaded: boolean): string {
  if (!loaded) return localized("检查中…", "Checking…");
  if (p?.ok) {
    const source = p.source === "lanternix" ? localized("Lanternix 安装", "installed by Lanternix") : localized("系统自带", "on this computer");
    return [p.version, `${source} · ${p.path ?? ""}`].filter(Boolean).join(" · ");
  }
  if (p?.missing) return [localized("缺少 {p}", "Missing {p}", { p: p.missing }), p.path].filter(Boolean).join(" · ");
  return localized("没有找到", "Not found");
}

/** The tools status as "tools" events change it: lines appended to the log, a final status. */
export function applyToolsEvent(status: ToolsStatus | null, log: string[], event: { line?: string; done?: boolean; ok?: boolean; status?: ToolsStatus }): { status: ToolsStatus | null; log: string[] } {
  const next = typeof event.line === "string" ? [...log, event.line].slice(-LOG_LINES) : log;
  if (event.done && event.status) return { status: event.status, log: next };
  return { status, log: next };
}

export function AgentToolsPane() {
  useLanguage();
  const { app } = useAppStore();
  const [status, setStatus] = useState<ToolsStatus | null>(null);
  const [log, setLog] = useState<string[]>([]);
  const logRef = useRef<string[]>([]);
  const tablet = pageMode.isRemote;
  useEffect(() => {
    rpcCall<ToolsStatus>("tools.status").then(setStatus, () => undefined);
    return onCoreEvent("tools", (payload) => {
      const event = (payload ?? {}) as { line?: string; done?: boolean; ok?: boolean; status?: ToolsStatus };
      const applied = applyToolsEvent(null, logRef.current, event);
      logRef.current = applied.log;
      setLog(applied.log);
      if (event.done && event.status) {
        setStatus(event.status);
        const last = event.status.log?.[event.status.log.length - 1] ?? applied.log[applied.log.length - 1] ?? "";
        toast(event.ok ? "ok" : "error", () => event.ok ? localized("Agent 工具装好了", "The Agent tools are installed") : localized("安装没完成：{e}", "The install didn't finish: {e}", { e: last }));
      }
    });
  }, []);
  const supported = status ? status.shell?.supported === true : app?.platform === "mac";
  const install = async () => {
    try {
      const answer = await rpcCall<ToolsStatus>("tools.install");
      if (answer && typeof answer === "object") setStatus(answer);
      logRef.current = [];
      setLog([]);
    } catch (error) {
      toast("error", errorText(error));
    }
  };
  const missing = [status?.jq?.ok ? null : "jq", status?.python?.ok ? null : "Python"].filter(Boolean);
  const packages = (status?.packages ?? []).join(", ");
  const installing = status?.installing === true;
  const rows: [string, ProgramStatus | undefined, string | null][] = [
    ["lanx", status?.lanx ? { ok: Boolean(status.lanx.path), path: status.lanx.path, version: status.lanx.version, source: "lanternix" } : undefined, localized("用这个对话自己的 token，权限和 MCP 工具一样", "uses the conversation's own token, same scope as its MCP tools")],
    ["jq", status?.jq, null],
    ["python3", status?.python, packages || null],
  ];
  return (
    <div className="mg-section agent-tools">
      <SectionHead title={localized("Agent 工具", "Agent tools")} note={localized("沙盒里的 Bash、lanx、jq、Python", "A sandboxed Bash with lanx, jq and Python")} />
      {tablet ? <p className="row-hint">{localized("Agent 工具在电脑上运行和安装，只能在那里打开、关闭或安装。", "The Agent tools run and install on the computer, so they are only turned on, off or installed there.")}</p> : null}
      <div className="group">
        <div className="row" data-disabled={supported ? undefined : ""}>
          <div className="row-main">
            <div className="row-title">{localized("让 Agent 用命令行处理数据", "Let the Agent work with data on the command line")}</div>
            <div className="row-hint">
              {supported
                ? localized(
                    "打开后 Agent 只有一个工具：沙盒里的命令行。查结构、查数据、画图、提议语句全部通过 lanx 命令；大结果写进文件再用 jq / Python 处理，不占对话上下文；能读你上传的 Excel 和数据库比对，能导出 Excel / CSV / PDF / 图片。所有模型都适用，包括自定义端点。沙盒由 Lanternix 提供（macOS 自带的 Seatbelt）：不能联网，只能写这个对话自己的文件夹，读不到你的个人文件。关掉则改用 MCP 工具。",
                    "When on, the Agent has a single tool: a sandboxed command line. Structure, data, charts and proposed statements all go through the lanx command; big results are written to files and processed with jq / Python instead of filling the conversation. It can compare an uploaded Excel file with a database and export Excel / CSV / PDF / images. Works with every model, custom endpoints included. Lanternix runs the sandbox (macOS's built-in Seatbelt): no internet, it writes only in the conversation's own folder and can't read your personal files. When off, the Agent uses MCP tools.",
                  )
                : app?.platform === "windows"
                  ? localized("目前只在 macOS 上可用：Windows 上 Claude Code 没有沙盒。", "macOS only for now: Claude Code has no sandbox on Windows.")
                  : localized("目前只在 macOS 上可用：Linux 上 Claude Code 没有沙盒。", "macOS only for now: Claude Code has no sandbox on Linux.")}
            </div>
          </div>
          <Switch
            checked={supported && app?.prefs?.agentShell !== false}
            disabled={!supported || tablet}
            label={localized("让 Agent 用命令行处理数据", "Let the Agent work with data on the command line")}
            onChange={(v) => void setPrefs({ agentShell: v }).catch((error) => toast("error", errorText(error)))}
          />
        </div>
        {supported
          ? rows.map(([name, p, note]) => (
              <div className="row" key={name}>
                <div className="row-main">
                  <div className="row-title">
                    <Dot tone={!status ? "busy" : p?.ok ? "on" : "warn"} /> {name}
                  </div>
                  <div className="row-hint">
                    {programLine(p, Boolean(status))}
                    {note ? ` · ${note}` : ""}
                  </div>
                </div>
              </div>
            ))
          : null}
        {supported && status ? (
          <div className="row">
            {installing ? (
              <div className="row-hint tools-progress">
                <Spinner loading /> {log[log.length - 1] ?? localized("准备中…", "Starting…")}
              </div>
            ) : missing.length ? (
              <>
                <div className="row-hint">
                  {localized(
                    "装在 Lanternix 自己的文件夹里，不改动系统：jq 1.7.1、Python 3.12（uv 安装）和 {p}，约 250 MB，校验过的官方下载",
                    "Into Lanternix's own folder, the system is left alone: jq 1.7.1, Python 3.12 (via uv) and {p}, about 250 MB, from checksummed official downloads",
                    { p: packages },
                  )}
                </div>
                {tablet ? null : (
                  <Button size="sm" onClick={() => void install()}>
                    {localized("安装缺少的", "Install what’s missing")}
                  </Button>
                )}
              </>
            ) : (
              <div className="row-hint">{localized("都齐了。电脑上已有的就直接用，不会重复安装。", "All there. What the computer already has is used as is, nothing is installed twice.")}</div>
            )}
          </div>
        ) : null}
      </div>
    </div>
  );
}
