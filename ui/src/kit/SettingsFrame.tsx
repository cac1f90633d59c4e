// The settings frame: a dialog whose left navigation groups the panes by scope and whose right
// side shows the chosen pane under its title and scope chip.

import { useEffect, useRef, type ReactNode } from "react";
import { Chip } from "./controls";
import { Dialog } from "./Dialog";
import { scopeChip, scopeHeading, SCOPES, teamLead, type Scope, type ScopeContext } from "./scopes";
import { kitText } from "./texts";

export interface SettingsPaneDef {
  id: string;
  scope: Scope;
  label: string;
  title?: string;
  dot?: boolean;
  /** What the dot means, shown on hover over the entry. */
  dotTitle?: string;
  render: () => ReactNode;
}

export interface SettingsFrameProps {
  panes: SettingsPaneDef[];
  pane: string;
  onPane: (id: string) => void;
  onClose: () => void;
  context: ScopeContext;
  spaceName: string;
}

export function SettingsFrame({ panes, pane, onPane, onClose, context, spaceName }: SettingsFrameProps) {
  const current = panes.find((p) => p.id === pane) ?? panes[0];
  const nav = useRef<HTMLDivElement>(null);
  useEffect(() => {
    nav.current?.querySelector('[aria-selected="true"]')?.scrollIntoView?.({ block: "nearest" });
  }, [pane]);
  const chip = current ? scopeChip(current.scope, context) : null;
  return (
    <Dialog title={kitText("settings", { space: spaceName })} size="settings" onClose={onClose} flush>
      <div className="sui-settings">
        <div className="sui-settings-nav" ref={nav} role="tablist" aria-orientation="vertical">
          {SCOPES.map((scope) => {
            const inScope = panes.filter((p) => p.scope === scope);
            if (!inScope.length) return null;
            return (
              <div key={scope} className="sui-settings-group" data-scope={scope === "team" ? "team" : undefined}>
                <div className="sui-settings-group-h">{scopeHeading(scope, context)}</div>
                {inScope.map((p) => (
                  <button key={p.id} type="button" role="tab" aria-selected={p.id === current?.id} title={p.dot ? p.dotTitle : undefined} onClick={() => onPane(p.id)}>
                    {p.label}
                    {p.dot ? <span className="sui-badge-dot" title={p.dotTitle} aria-hidden="true" /> : null}
                  </button>
                ))}
              </div>
            );
          })}
        </div>
        {current ? (
          <div className="sui-settings-pane" role="tabpanel">
            <div className="sui-settings-pane-h">
              <h2>{current.title ?? current.label}</h2>
              {chip ? (
                <Chip scope={current.scope === "team" ? "team" : undefined} title={chip.title}>
                  {chip.text}
                </Chip>
              ) : null}
            </div>
            {current.scope === "team" && !context.formerTeam ? <p className="sui-settings-lead">{teamLead(context)}</p> : null}
            {current.render()}
          </div>
        ) : null}
      </div>
    </Dialog>
  );
}
