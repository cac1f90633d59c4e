// The lanx command block of the MCP pane: whether the command is on the PATH, its terminal
// sign-in (a CLI token in its config file), and an example for a connection of the tree.

import { useCallback, useEffect, useState } from "react";
import { rpcCall } from "../../client";
import { errorText } from "../../i18n/errorText";
import { localized, useLanguage } from "../../i18n/lang";
import { Button, ConfirmButton, CopyButton, toast } from "../../kit";
import { reloadApp, useAppStore } from "../../state/appStore";
import type { Tree } from "../../state/types";
import { SectionHead } from "../SettingRow";
import { connectedAppsPath, lanxExample } from "./mcpTexts";

export interface LanxStatus {
  path?: string | null;
  onPath?: boolean;
  linkedAt?: string | null;
  configured?: boolean;
  configPath?: string | null;
  space?: string | null;
  default?: string | null;
  version?: string | null;
}

export interface ToolsStatus {
  lanx?: LanxStatus;
  shell?: { supported?: boolean };
  jq?: ProgramStatus;
  python?: ProgramStatus;
  packages?: string[];
  installing?: boolean;
  log?: string[];
}

export interface ProgramStatus {
  ok?: boolean;
  path?: string | null;
  version?: string | null;
  source?: string | null;
  missing?: string | null;
}

/** The example's target: the first MySQL or PostgreSQL connection, else the first one. */
export function exampleTarget(tree: Tree | null): { target: string; db: string | null; sql: boolean } {
  const all = (tree?.envs ?? []).flatMap((env) => env.connections.map((conn) => ({ env, conn })));
  const pick = all.find((x) => x.conn.kind === "mysql" || x.conn.kind === "postgres") ?? all[0];
  if (!pick) return { target: "dev/mysql", db: null, sql: true };
  return { target: `${pick.env.name}/${pick.conn.name}`, db: pick.conn.database ?? null, sql: pick.conn.kind === "mysql" || pick.conn.kind === "postgres" };
}

export function CliBlock({ device, mcpOn, onTokens }: { device: string; mcpOn: boolean; onTokens: () => void }) {
  useLanguage();
  const { tree, app } = useAppStore();
  const [status, setStatus] = useState<ToolsStatus | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const load = useCallback(() => {
    rpcCall<ToolsStatus>("tools.status").then(setStatus, () => setStatus({}));
  }, []);
  useEffect(load, [load, tree?.workspace?.id]);

  const act = async (method: string, done?: string) => {
    setBusy(method);
    try {
      const answer = await rpcCall<ToolsStatus>(method);
      if (answer && typeof answer === "object" && "lanx" in answer) setStatus(answer);
      else load();
      if (done) toast("ok", done);
      if (method === "cli.setup") {
        onTokens();
        await reloadApp().catch(() => undefined);
      }
    } catch (error) {
      toast("error", errorText(error));
      load();
    } finally {
      setBusy(null);
    }
  };

  const lanx = status?.lanx;
  const installed = Boolean(lanx?.path);
  const example = exampleTarget(tree);
  const exampleText = lanxExample(example.target, example.db, example.sql);
  const configPath = lanx?.configPath ?? "~/.config/lanternix/lanx.json";

  let command;
  if (!status) command = <div className="row-hint">{localized("检查中…", "Checking…")}</div>;
  else if (!installed) command = <div className="row-hint">{localized("这个版本没有带 lanx", "This build doesn't include lanx")}</div>;
  else if (lanx?.onPath)
    command = (
      <>
        <div className="row-hint">
          {localized("已安装", "Installed")} · {lanx.linkedAt ?? lanx.path}
        </div>
        <ConfirmButton label={localized("移除", "Remove")} confirmLabel={localized("从 PATH 移除？", "Remove from PATH?")} busy={busy === "cli.uninstall"} onConfirm={() => void act("cli.uninstall")} />
      </>
    );
  else
    command = (
      <>
        <div className="row-hint">
          {localized(
            "随 Lanternix 一起装好了，还没加到 PATH：加上之后在终端里直接输 lanx（会放到 ~/.local/bin 或 /usr/local/bin，后者要输一次管理员密码）",
            "Installed with Lanternix, not on the PATH yet. Add it to type lanx in a terminal (it goes into ~/.local/bin, or /usr/local/bin with your admin password once)",
          )}
          {lanx?.path ? (
            <>
              {" · "}
              <code>{lanx.path}</code>
            </>
          ) : null}
        </div>
        <Button size="sm" busy={busy === "cli.install"} onClick={() => void act("cli.install", localized("lanx 已加到 PATH：新开一个终端窗口试试 lanx ls", "lanx is on your PATH. Open a new terminal window and try lanx ls"))}>
          {localized("添加到 PATH", "Add to PATH")}
        </Button>
      </>
    );

  const signIn = lanx?.configured ? (
    <>
      {localized("已设置：CLI token 存在", "Set up: the CLI token is in")} <code>{configPath}</code>
      {lanx.space ? (
        <>
          {" · "}
          {localized("这个工作区的配置", "this workspace's profile")} <code>lanx --space {lanx.space}</code>
          {lanx.default && lanx.default !== lanx.space ? localized("（不带 --space 时用 {d}）", " (without --space: {d})", { d: lanx.default }) : null}
        </>
      ) : null}
      {localized("，在 {path} 的 token 列表里叫「lanx CLI」，随时可以吊销", '. It shows as "lanx CLI" among the tokens in {path}; revoke it there any time', { path: connectedAppsPath({ teamName: tree?.workspace.kind === "team" ? tree.workspace.name : null, signedIn: app?.account?.signedIn === true }) })}
    </>
  ) : (
    <>
      {localized("生成一个 CLI token 写进", "Creates a CLI token and saves it in")} <code>{configPath}</code>
      {localized("，作为这个工作区的配置（lanx --space）", " as this workspace's profile (lanx --space)")}
      {mcpOn ? null : localized("（会同时打开本机 MCP 服务）", " (also turns the local MCP server on)")}
      {localized("。也可以用 LANX_TOKEN 环境变量或 lanx login --token 自己指定", ". Or pass your own with the LANX_TOKEN variable or lanx login --token")}
    </>
  );

  return (
    <div className="mg-section">
      <SectionHead
        title={localized("lanx 命令行", "The lanx command")}
        note={localized("在终端和脚本里用 Lanternix：同样的连接、权限和审计，结果直接进文件", "Lanternix in your terminal and scripts: the same connections, permissions and audit, results straight into files")}
      />
      <div className="group">
        <div className="row">
          <div className="row-main">
            <div className="row-title">{localized("lanx 命令", "lanx command")}</div>
            {command}
          </div>
        </div>
        <div className="row">
          <div className="row-main">
            <div className="row-title">{localized("终端登录", "Terminal sign-in")}</div>
            <div className="row-hint">{signIn}</div>
          </div>
          <Button
            size="sm"
            variant="secondary"
            disabled={!installed}
            busy={busy === "cli.setup"}
            onClick={() => void act("cli.setup", localized("lanx 可以用了：新的 CLI token 已写进它的配置", "lanx is ready: a new CLI token is in its config"))}
          >
            {lanx?.configured ? localized("重新生成", "Regenerate") : localized("设置", "Set up")}
          </Button>
        </div>
        <div className="row" data-wrap="">
          <pre className="snippet">{exampleText}</pre>
          <CopyButton text={exampleText} />
        </div>
      </div>
      <p className="row-hint">
        {localized(
          "lanx 通过本机 MCP 服务交给正在运行的 Lanternix 执行：密码和 SSH 隧道留在 Lanternix 里，AI 策略和审计照常；写入（lanx exec）要你在这台 {device} 上批准。Lanternix 没开时 lanx 会把它打开。结果格式：终端里是表格，管道和 -o 默认 CSV，也可以 --format jsonl / json；lanx help 看全部用法。",
          "lanx hands each command to the running Lanternix through the local MCP server: passwords and SSH tunnels stay in Lanternix, AI policies and the audit log apply, and writes (lanx exec) wait for your approval on this {device}. If Lanternix isn't open, lanx opens it. Output: a table in a terminal, CSV when piped or with -o, or --format jsonl / json; lanx help shows everything.",
          { device },
        )}
        {status?.shell?.supported ? ` ${localized("内置 Agent 也通过 lanx 工作。", "The built-in Agent works through lanx too.")}` : null}
      </p>
    </div>
  );
}
