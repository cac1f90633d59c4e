// The tablet's own ways to do what the computer would do for the page: open a web link and copy
// a text. Inside the tablet app the app does it where the browser cannot.

import { webLink } from "../kit/webLink";
import { CallError } from "./errors";
import { tabletShell } from "./mode";

export async function openUrl(url: string): Promise<void> {
  const link = webLink(url);
  if (!link) throw new CallError("bad_request", `not a web link: ${url}`);
  const app = tabletShell();
  if (typeof app?.invoke === "function") await app.invoke("open_url", { url: link });
  else window.open(link, "_blank", "noopener");
}

/** The browser's clipboard, else the tablet app's, else the document's copy command. */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // the clipboard can be refused (no focus, no permission): the next way may work
  }
  const app = tabletShell();
  if (typeof app?.invoke === "function") {
    await app.invoke("copy_text", { text });
    return;
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  document.execCommand("copy");
  area.remove();
}
