// The narrow sheet that only says why a sheet can't show what it was opened for (the item is no
// longer in the tree, or the core refused it), with Close.

import { localized } from "../i18n/lang";
import { Button, Sheet } from "../kit";
import { close } from "../state/navigation";

export function NotFoundSheet({ title, text, hint }: { title: string; text: string; hint?: string }) {
  return (
    <Sheet
      narrow
      title={title}
      onClose={close}
      hint={hint}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={close}>
            {localized("关闭", "Close")}
          </Button>
        </div>
      }
    >
      <p>{text}</p>
    </Sheet>
  );
}
