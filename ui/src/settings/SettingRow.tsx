// One row of a settings group: its title, an optional explanation under it, and its control.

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
