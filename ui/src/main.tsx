// Page start: the styles, then the shell rendered once into #root.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import "./styles/kit.css";
import "./styles/app.css";
import "./styles/query.css";
import "./styles/agent.css";
import "./styles/sharing.css";
import { ErrorBoundary } from "./kit";
import { AppShell } from "./shell/AppShell";

document.documentElement.setAttribute("data-layout", "desktop");

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary
      region={["窗口", "the window"]}
      back={{ label: ["重新载入窗口", "Reload the window"], run: () => location.reload() }}
      frame={(card) => <div className="win boot">{card}</div>}
    >
      <AppShell />
    </ErrorBoundary>
  </StrictMode>,
);
