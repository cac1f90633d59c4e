// Page start: the styles, then the shell rendered once into #root.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import "./styles/kit.css";
import "./styles/app.css";
import "./styles/query.css";
import { AppShell } from "./shell/AppShell";

document.documentElement.setAttribute("data-layout", "desktop");

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);
