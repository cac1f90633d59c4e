// Which back end the page talks to, fixed once when the page loads: a tablet's paired computer
// (remote), the in-page mock back end, the desktop shell, or a development bridge over HTTP.

/** The global object the tablet apps put on the page before it loads. */
export interface TabletShellGlobal {
  mode?: string;
  platform?: string;
  devBridge?: string;
  relay?: string;
  site?: string;
  /** Runs one of the tablet app's commands. */
  invoke?(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Follows one of the tablet app's events (such as "deep-link", with the new links); answers the way to stop. */
  listen?(event: string, handler: (payload: unknown) => void): () => void;
}

export interface PageMode {
  readonly isRemote: boolean;
  readonly isMock: boolean;
  readonly remoteParam: string | null;
  readonly shellPlatform: string | null;
  readonly relay: string | null;
  readonly site: string | null;
}

export const DEFAULT_BRIDGE = "http://127.0.0.1:7477";

function nonEmpty(value: string | undefined | null): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

export function computePageMode(search: string, shell: TabletShellGlobal | undefined): PageMode {
  const query = new URLSearchParams(search);
  const remoteParam = query.has("remote") ? (query.get("remote") ?? "") : nonEmpty(shell?.devBridge);
  const isRemote = shell?.mode === "remote" || remoteParam !== null;
  const fromKit = (name: "relay" | "site") =>
    (remoteParam === "kit" ? nonEmpty(query.get(name)) : null) ?? nonEmpty(shell?.[name]);
  return Object.freeze({
    isRemote,
    isMock: !isRemote && query.has("mock"),
    remoteParam,
    shellPlatform: nonEmpty(shell?.platform),
    relay: fromKit("relay"),
    site: fromKit("site"),
  });
}

export function computeBridgeAddress(search: string): string {
  return new URLSearchParams(search).get("bridge") || DEFAULT_BRIDGE;
}

interface ScriptHandlers {
  webkit?: { messageHandlers?: Record<string, unknown> };
  __LANX_SHELL__?: TabletShellGlobal;
}

const pageGlobal = (): ScriptHandlers => globalThis as ScriptHandlers;
const pageSearch = typeof location === "undefined" ? "" : location.search;

/** The tablet app's global object, when the page runs inside one. */
export function tabletShell(): TabletShellGlobal | undefined {
  return pageGlobal().__LANX_SHELL__;
}

export const pageMode: PageMode = computePageMode(pageSearch, pageGlobal().__LANX_SHELL__);

/** The name of the script-message handler the desktop shell registers in its web view. */
export const DESKTOP_HANDLER = "lanternix";

/** True when the desktop shell's script bridge is present in this page. */
export function hasDesktopBridge(): boolean {
  return pageGlobal().webkit?.messageHandlers?.[DESKTOP_HANDLER] != null;
}

export type BackendKind = "remote" | "mock" | "desktop" | "bridge";

export function backendKind(mode: PageMode = pageMode): BackendKind {
  if (mode.isRemote) return "remote";
  if (mode.isMock) return "mock";
  return hasDesktopBridge() ? "desktop" : "bridge";
}

export const bridgeAddress = computeBridgeAddress(pageSearch);
