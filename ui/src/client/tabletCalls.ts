// The methods a tablet answers or changes itself before anything reaches the computer: links
// and the clipboard are the tablet's, a save goes to the tablet, and the look (theme, language,
// accent, panels) belongs to the tablet, so two screens on one computer can each keep their own.

import { CallError } from "./errors";
import { localized } from "../i18n/lang";
import { fromBase64 } from "./base64";
import { browserFiles, type FileServices } from "./files";
import { copyText, openUrl } from "./platform";

export const TABLET_PREFS_KEY = "lanternix.remote.prefs";
export const TABLET_SAVE_PREFIX = "tablet-save:";
const TABLET_PREF_KEYS = ["theme", "lang", "accent", "agentOpen", "sidebarCollapsed"];

type Params = Record<string, unknown>;
type Send = (method: string, params: Params) => Promise<unknown>;

/** The prefs that belong to this tablet; unreadable content counts as none. */
export function tabletPrefs(storage: Pick<Storage, "getItem"> = localStorage): Params {
  try {
    const value: unknown = JSON.parse(storage.getItem(TABLET_PREFS_KEY) ?? "{}");
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Params) : {};
  } catch {
    return {};
  }
}

const asObject = (value: unknown): Params => (typeof value === "object" && value !== null ? (value as Params) : {});

async function setPrefs(params: Params, send: Send, storage: Pick<Storage, "getItem" | "setItem">): Promise<unknown> {
  const patch = asObject(params.patch);
  const mine: Params = {};
  const theirs: Params = {};
  for (const [key, value] of Object.entries(patch)) (TABLET_PREF_KEYS.includes(key) ? mine : theirs)[key] = value;
  const kept = { ...tabletPrefs(storage), ...mine };
  storage.setItem(TABLET_PREFS_KEY, JSON.stringify(kept));
  const computer = Object.keys(theirs).length > 0 ? await send("prefs.set", { ...params, patch: theirs }) : asObject(await send("app.state", {})).prefs;
  return { ...asObject(computer), ...kept };
}

/** An export to a file on the tablet: the computer answers the bytes inline and the tablet keeps them. */
async function exportHere(method: string, params: Params, send: Send, files: FileServices): Promise<unknown> {
  const path = params.path;
  if (typeof path !== "string" || !path.startsWith(TABLET_SAVE_PREFIX)) return send(method, params);
  const chosen = path.slice(TABLET_SAVE_PREFIX.length) || "export";
  const { path: _path, ...rest } = params;
  const answer = asObject(await send(method, { ...rest, inline: true, name: chosen }));
  const { data, ...result } = answer;
  const name = typeof answer.name === "string" && answer.name ? answer.name : chosen;
  const mime = typeof answer.mime === "string" && answer.mime ? answer.mime : "application/octet-stream";
  const saved = await files.saveFile(name, mime, fromBase64(typeof data === "string" ? data : ""));
  return { ...result, path: saved || name };
}

/** A file the agent made: read and downloaded as the computer answers, opened or saved here otherwise. */
async function agentFile(params: Params, send: Send, files: FileServices): Promise<unknown> {
  if (params.action === "read" || params.action === "download") return send("agent.file", params);
  if (params.action === "reveal")
    throw new CallError("unsupported", localized("平板上没有文件管理器可以显示它：用「保存」存到这台平板上", "There is no file manager on the tablet to show it in: use Save to keep a copy here"));
  const answer = asObject(await send("agent.file", { ...params, action: "download" }));
  const name = String(answer.name ?? "file");
  const mime = typeof answer.mime === "string" && answer.mime ? answer.mime : "application/octet-stream";
  const bytes = fromBase64(typeof answer.data === "string" ? answer.data : "");
  if (params.action === "open") {
    await files.openFile(name, mime, bytes);
    return {};
  }
  return { saved: await files.saveFile(name, mime, bytes) };
}

/** Answers a method the way a tablet does, sending to the computer through `send` what it must. */
export async function tabletCall(
  method: string,
  params: Params,
  send: Send,
  storage: Pick<Storage, "getItem" | "setItem"> = localStorage,
  files: FileServices = browserFiles,
): Promise<unknown> {
  switch (method) {
    case "app.openUrl":
      await openUrl(String(params.url ?? ""));
      return {};
    case "app.copy":
      await copyText(String(params.text ?? ""));
      return {};
    case "app.openDialog": {
      const picked = await files.pickFile(Array.isArray(params.filters) ? params.filters : []);
      return picked ? { path: picked.name, text: picked.text } : { path: null, text: null };
    }
    case "export":
    case "team.audit.export":
      return exportHere(method, params, send, files);
    case "app.saveDialog":
      return { path: TABLET_SAVE_PREFIX + (typeof params.defaultName === "string" && params.defaultName ? params.defaultName : "export") };
    case "app.locale":
      return {};
    case "prefs.set":
      return setPrefs(params, send, storage);
    case "app.state": {
      const state = asObject(await send("app.state", params));
      return { ...state, prefs: { ...asObject(state.prefs), ...tabletPrefs(storage) }, remote: true };
    }
    case "agent.file":
      return agentFile(params, send, files);
    default:
      return send(method, params);
  }
}
