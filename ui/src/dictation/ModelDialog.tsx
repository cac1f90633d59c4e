// The speech model dialog: asks before the one-time download (with its size), then follows the
// download every second until the model is ready, which closes the dialog.

import { useEffect, useState } from "react";
import { pageMode, rpcCall } from "../client";
import { remoteConnection } from "../client/remote";
import { localized } from "../i18n/lang";
import { Button, Dialog } from "../kit";
import { asksToDownload, downloadSize, downloadText, modelStatusOf, progressLine, progressPercent, type ModelStatus } from "./modelStatus";

const POLL_MS = 1000;

/** On a tablet, the paired computer that downloads the model and writes the words down. */
function listeningComputer(): string | null {
  if (!pageMode.isRemote) return null;
  return remoteConnection()?.host.name || localized("配对的电脑", "The paired computer");
}

export function ModelDialog({ initial, onClose, onReady }: { initial: ModelStatus; onClose: () => void; onReady: () => void }) {
  const [status, setStatus] = useState(initial);
  const [asking, setAsking] = useState(asksToDownload(initial));
  const [stopped, setStopped] = useState(false);

  useEffect(() => {
    if (asking) return;
    const timer = setInterval(() => {
      rpcCall("speech.status", {}).then((answer) => setStatus(modelStatusOf(answer)), () => undefined);
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [asking]);
  useEffect(() => {
    if (status.state === "ready" && !asking) onReady();
  }, [status.state, asking]);

  const download = () => {
    setAsking(false);
    setStopped(false);
    rpcCall("speech.download", {}).then((answer) => setStatus(modelStatusOf(answer)), () => setStopped(true));
  };

  if (asking) {
    return (
      <Dialog
        title={localized("下载语音模型？", "Download the speech model?")}
        icon="download"
        narrow
        onClose={onClose}
        footer={
          <>
            <Button variant="secondary" onClick={onClose}>{localized("取消", "Cancel")}</Button>
            <Button onClick={download}>{localized("下载", "Download")}</Button>
          </>
        }
      >
        <p className="dictation-lead">{downloadText(downloadSize(status), listeningComputer())}</p>
      </Dialog>
    );
  }
  const failed = stopped || status.state === "error";
  return (
    <Dialog
      title={localized("正在下载语音模型", "Downloading the speech model")}
      icon="download"
      narrow
      onClose={onClose}
      footer={
        <>
          {failed ? <Button variant="secondary" onClick={download}>{localized("重试", "Try again")}</Button> : null}
          <Button variant="secondary" onClick={onClose}>{localized("隐藏", "Hide")}</Button>
        </>
      }
    >
      <div className="dictation-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progressPercent(status)}>
        <span style={{ width: `${progressPercent(status)}%` }} />
      </div>
      <p className="dictation-progress">{stopped ? localized("下载中断了。", "The download stopped.") : progressLine(status)}</p>
    </Dialog>
  );
}
