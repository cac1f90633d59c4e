// The interface kit: shared controls, menus, dialogs, sheets and toasts every screen builds on.

export * from "./controls";
export * from "./FoldingSegmented";
export * from "./Icon";
export * from "./Menu";
export * from "./Select";
export * from "./Dialog";
export * from "./appDialogs";
export * from "./toasts";
export * from "./Tooltip";
export * from "./shortcuts";
export * from "./texts";
export * from "./scopes";
export * from "./SettingsFrame";
export * from "./WorkspaceSwitcher";
export * from "./computerOnly";
export * from "./ErrorBoundary";
export * from "./useNow";
export * from "./OverlayRegion";
export * from "./webLink";
export * from "./separatorKeys";
export * from "./SteadyBlock";
