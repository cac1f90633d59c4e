// Page start: the styles, then the shell rendered once into #root.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import "./styles/kit.css";
import "./styles/app.css";
import "./styles/query.css";
import "./styles/agent.css";
import "./styles/sharing.css";
import "./tablet/tablet.css";
import { pageMode } from "./client";
import { ErrorBoundary } from "./kit";
import { AppShell } from "./shell/AppShell";
import { startTablet } from "./tablet/tablet";
import { TabletFrame } from "./tablet/TabletFrame";

try {
  startTablet();
} catch (error) {
  console.error("the tablet start failed", error);
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary
      region={["窗口", "the window"]}
      back={{ label: ["重新载入窗口", "Reload the window"], run: () => location.reload() }}
      frame={(card) => <div className="win boot">{card}</div>}
    >
      {pageMode.isRemote ? (
        <TabletFrame>
          <AppShell />
        </TabletFrame>
      ) : (
        <AppShell />
      )}
    </ErrorBoundary>
  </StrictMode>,
);
