// What a tablet shows in place of a step that hands team keys to a device or takes them back.

import { localized } from "../i18n/lang";
import { Button, Dialog } from "../kit";

export function ComputerOnlyNotice({ title, onClose }: { title: string; onClose: () => void }) {
  return (
    <Dialog
      narrow
      title={title}
      onClose={onClose}
      className="computer-only-notice"
      footer={
        <div className="sui-dialog-actions">
          <Button primary onClick={onClose}>
            {localized("知道了", "Got it")}
          </Button>
        </div>
      }
    >
      <p className="row-hint">{localized("这一步会给设备发放或收回团队密钥，只能在电脑上的 Lanternix 里做。", "This step hands team keys to a device or takes them back, so it is only done in Lanternix on the computer.")}</p>
    </Dialog>
  );
}
