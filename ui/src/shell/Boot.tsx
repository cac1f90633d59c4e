// The boot screen: a spinner while the first load runs, or its failure with Retry.

import { pageMode } from "../client";
import { localized, useLanguage } from "../i18n/lang";
import { Button, Spinner } from "../kit";
import { loadAll } from "../state/appStore";

export function BootScreen({ error }: { error: string | null }) {
  useLanguage();
  return (
    <div className={pageMode.isRemote ? "win boot tablet" : "win boot"}>
      {error ? (
        <div className="boot-card" role="alert">
          <h1>{localized("Lanternix 没能启动", "Lanternix could not start")}</h1>
          <p className="boot-error">{error}</p>
          <Button onClick={() => void loadAll()}>{localized("重试", "Retry")}</Button>
        </div>
      ) : (
        <Spinner loading />
      )}
    </div>
  );
}
