// One row of a settings group: its title, an optional explanation under it, and its control; and
// the head of a section, its title and a note after it.

import type { ReactNode } from "react";

export function SettingRow({ title, hint, wrap, children }: { title: ReactNode; hint?: ReactNode; wrap?: boolean; children?: ReactNode }) {
  return (
    <div className="row" data-wrap={wrap ? "" : undefined}>
      <div className="row-main">
        <div className="row-title">{title}</div>
        {hint ? <div className="row-hint">{hint}</div> : null}
      </div>
      {children}
    </div>
  );
}

/**
 * A section's title with a note after it on the same line. The note flows on from the title and
 * the dot between them is bound to the title, so a long note wraps without a line that starts
 * with the dot.
 */
export function SectionHead({ title, note, pane }: { title: ReactNode; note: ReactNode; pane?: boolean }) {
  const parts = (
    <>
      {pane ? title : <span className="row-title">{title}</span>}
      <span className="row-hint">
        {"\u00a0· "}
        {note}
      </span>
    </>
  );
  // A pane's own heading, or a section's head inside it.
  return pane ? <h3 className="pane-h head-flow">{parts}</h3> : <div className="mg-head head-flow">{parts}</div>;
}
