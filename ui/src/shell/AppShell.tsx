// The root of the interface: boot screen until the state has loaded, then rail, sidebar and
// work area with every global overlay; it owns the window's shortcuts and follows deep links.

import { useEffect, useRef, type ComponentType } from "react";
import { onCoreEvent, pageMode } from "../client";
import { useLanguage } from "../i18n/lang";
import { AppDialogsHost, ContextMenuHost, ErrorBoundary, overlayFrame, OverlayRegion, toast, ToastHost, TooltipHost, type ToastLevel } from "../kit";
import { SheetHost } from "../editors/SheetHost";
import { confirmState, WriteConfirmHost } from "../runs/ConfirmDialog";
import { FormDialogHost } from "../mongo/FormDialog";
import { startSessionEvents } from "../runs/sessions";
import { runState, runTab } from "../runs/statementRun";
import { ApprovalHost } from "../approvals/ApprovalHost";
import { ConsentHost } from "../approvals/ConsentHost";
import { InvitesHost } from "../invites/InvitesHost";
import { PairingSheet } from "../settings/PairingSheet";
import { RekeyNotice } from "../invites/RekeyNotice";
import { SignInAddress } from "../settings/SignInAddress";
import { CliOffer } from "../settings/CliOffer";
import { SettingsOverlay } from "../settings/SettingsOverlay";
import { startUpdateNotices } from "../settings/updateStatus";
import { loadAll, setPrefs, startStoreEvents, useAppStore } from "../state/appStore";
import { watchAccountReturn } from "../state/links";
import { close, closeSettings, navigation } from "../state/navigation";
import { resumeRuns } from "../runs/resumeRuns";
import { followTreeTitles, loadTabs, useTabs } from "../tabs/tabStore";
import { applyTheme } from "../theme/applyTheme";
import { handleAppLink } from "./appLinks";
import { showShellNotices } from "./shellNotices";
import { BootScreen } from "./Boot";
import { AskScreen } from "../agent/AskScreen";
import { setAgentTitleHandler, startAgentEvents } from "../agent/conversation";
import { DomainDialogHost, OfferDialogHost } from "../agent/ModelMenu";
import { AccountDialogsHost } from "../settings/ClaudeAccountsPane";
import { startModelList } from "../agent/models";
import { applyAgentTitle } from "../tabs/tabStore";
import { onShortcutKey, tabRunner, tabRunning, writeConfirmOpen } from "./keyboard";
import { isCompact, sidebarMode } from "./layout";
import { QueryArea } from "./QueryArea";
import { Rail } from "./Rail";
import { Sidebar } from "./Sidebar";
import { useWindowSize } from "./useWindowSize";

const TOAST_LEVELS: readonly ToastLevel[] = ["ok", "info", "warn", "error"];

const RELOAD = { label: ["重新载入窗口", "Reload the window"] as [string, string], run: () => location.reload() };

/** A write waiting for its confirmation ends as cancelled when its dialog cannot be drawn. */
const cancelConfirmation = () => confirmState.get()?.resolve(null);

/** The always-mounted overlay hosts, each group in an error region of its own. */
const OVERLAYS: { region: [string, string]; hosts: ComponentType[]; dismiss?: () => void }[] = [
  { region: ["写操作确认", "the write confirmation"], hosts: [WriteConfirmHost], dismiss: cancelConfirmation },
  { region: ["审批", "the approvals"], hosts: [ApprovalHost] },
  { region: ["授权请求", "the consent request"], hosts: [ConsentHost] },
  { region: ["邀请", "the invitations"], hosts: [InvitesHost] },
  { region: ["平板配对", "the tablet pairing"], hosts: [PairingSheet] },
  { region: ["换钥匙提醒", "the key rotation notice"], hosts: [RekeyNotice] },
  { region: ["登录地址", "the sign-in address"], hosts: [SignInAddress] },
  { region: ["命令行设置", "the command-line offer"], hosts: [CliOffer] },
  { region: ["对话框", "the dialog"], hosts: [AppDialogsHost, FormDialogHost, OfferDialogHost, DomainDialogHost, AccountDialogsHost] },
  { region: ["菜单", "the menu"], hosts: [ContextMenuHost] },
  { region: ["通知", "the notices"], hosts: [ToastHost] },
  { region: ["提示", "the tooltips"], hosts: [TooltipHost] },
];

function useShellStart(): void {
  useEffect(() => {
    startStoreEvents();
    startSessionEvents();
    followTreeTitles();
    startAgentEvents();
    startModelList();
    setAgentTitleHandler(applyAgentTitle);
    tabRunner.set(() => (tabId: string) => void runTab(tabId));
    tabRunning.set(() => (tabId: string) => runState(tabId).running);
    const offConfirm = confirmState.sub(() => writeConfirmOpen.set(confirmState.get() !== null));
    const offToast = onCoreEvent("toast", (payload) => {
      const { level, text } = (payload ?? {}) as { level?: string; text?: unknown };
      if (typeof text === "string") toast(TOAST_LEVELS.includes(level as ToastLevel) ? (level as ToastLevel) : "info", text);
    });
    // A tablet hears the computer's events: the computer's own links are the computer's business.
    const offLink = onCoreEvent("link", (payload) => {
      if (pageMode.isRemote) return;
      const url = (payload as { url?: unknown } | null)?.url;
      if (typeof url === "string" && !handleAppLink(url)) console.info("link ignored", url);
    });
    // After the settings are in, so the shell's notices speak the person's language.
    void loadAll().finally(() => showShellNotices());
    startUpdateNotices();
    const stopWatch = watchAccountReturn();
    window.addEventListener("keydown", onShortcutKey);
    return () => {
      offToast();
      offLink();
      offConfirm();
      stopWatch();
      window.removeEventListener("keydown", onShortcutKey);
    };
  }, []);
}

export function AppShell() {
  useLanguage();
  useShellStart();
  const { app, tree, error } = useAppStore();
  const nav = navigation.use();
  const { activeId } = useTabs();
  const { width } = useWindowSize();
  const prefs = app?.prefs;
  const workspaceId = tree?.workspace?.id ?? null;
  const compact = isCompact(pageMode.isRemote, width);

  useEffect(() => {
    if (prefs) applyTheme(prefs.theme, prefs.accent);
  }, [prefs?.theme, prefs?.accent]);

  useEffect(() => {
    // The core may hold work the tabs started before the view reloaded: it comes back to them.
    if (workspaceId) void loadTabs(workspaceId).then(resumeRuns);
  }, [workspaceId]);

  const firstCompactRun = useRef(true);
  useEffect(() => {
    if (firstCompactRun.current) {
      firstCompactRun.current = false;
      return;
    }
    if (compact && prefs && !prefs.sidebarCollapsed) void setPrefs({ sidebarCollapsed: true }).catch(() => undefined);
  }, [activeId, nav.screen, compact]);

  if (!app || !tree) return <BootScreen error={error} />;

  const mode = sidebarMode(prefs!.sidebarCollapsed, compact);
  const mac = app.platform === "mac" && !pageMode.isRemote;
  const section = nav.screen.name === "ask" ? "agents" : "connections";
  const noOverlay = !nav.sheet && !nav.pane;
  const winClass = ["win", mac ? "mac" : "", mode === "rail" ? "nopanel" : "", pageMode.isRemote ? "tablet" : "", compact ? "compact" : ""].filter(Boolean).join(" ");
  return (
    <div className={winClass}>
      <div className="lanx-shell sui-shell" data-sidebar={mode === "open" ? undefined : mode} data-rail={mode === "rail" ? "" : undefined}>
        <ErrorBoundary region={["侧栏", "the sidebar"]} back={RELOAD} frame={(card) => <aside className={mode === "rail" ? "sui-rail region-error-column" : "sui-sidebar region-error-column"}>{card}</aside>}>
          {mode === "rail" ? <Rail section={section} hint={noOverlay} /> : null}
          {mode !== "rail" ? <Sidebar section={section} hint={noOverlay} mac={mac} /> : null}
        </ErrorBoundary>
        {mode === "drawer" ? <div className="sui-shell-scrim" onClick={() => void setPrefs({ sidebarCollapsed: true }).catch(() => undefined)} /> : null}
        <main className="sui-main">
          {nav.screen.name === "query" ? (
            <ErrorBoundary region={["查询区", "the query area"]} back={RELOAD} frame={(card) => <div className="work region-error-work">{card}</div>}>
              <QueryArea />
            </ErrorBoundary>
          ) : (
            <ErrorBoundary region={["Agent", "the Agent"]} back={RELOAD} frame={(card) => <div className="work region-error-work">{card}</div>}>
              <div className="work">
                <AskScreen />
              </div>
            </ErrorBoundary>
          )}
        </main>
      </div>
      <ErrorBoundary region={["设置", "the settings"]} back={{ label: ["关闭设置", "Close the settings"], run: closeSettings }} resetKey={nav.pane} frame={(card) => overlayFrame(card, closeSettings)}>
        <SettingsOverlay />
      </ErrorBoundary>
      <ErrorBoundary region={["编辑器", "the editor"]} back={{ label: ["关闭", "Close"], run: close }} resetKey={nav.sheet} frame={(card) => overlayFrame(card, close)}>
        <SheetHost />
      </ErrorBoundary>
      {OVERLAYS.map(({ region, hosts, dismiss }) => (
        <OverlayRegion key={region[1]} region={region} dismiss={dismiss}>
          {hosts.map((Host, i) => (
            <Host key={i} />
          ))}
        </OverlayRegion>
      ))}
    </div>
  );
}
