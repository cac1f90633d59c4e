// Controls that act on the computer itself are read-only on a tablet, with a note saying why.

import type { ReactNode } from "react";
import { pageMode } from "../client";
import { localized } from "../i18n/lang";
import { Button } from "./controls";

export function ComputerOnly({ children, note, noNote }: { children: ReactNode; note?: string; noNote?: boolean }) {
  if (!pageMode.isRemote) return <>{children}</>;
  return (
    <div className="computer-only">
      {noNote ? null : (
        <p className="on-computer">{note ?? localized("这里的操作只能在电脑上的 Lanternix 里做。", "This can only be done in Lanternix on the computer.")}</p>
      )}
      <fieldset disabled>{children}</fieldset>
    </div>
  );
}

/** Props for a single button that only works on the computer. */
export function computerOnlyButton(title?: string): { disabled?: boolean; title?: string } {
  if (!pageMode.isRemote) return {};
  return { disabled: true, title: title ?? localized("只能在电脑上做", "Only on the computer") };
}

/** A control the computer refuses from this tablet: drawn disabled, its reason beside it. */
export function RefusedHere({ label, message }: { label: string; message: string }) {
  return (
    <>
      <Button size="sm" disabled title={message}>
        {label}
      </Button>
      <p className="on-computer">{message}</p>
    </>
  );
}
