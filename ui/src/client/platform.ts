// The tablet's own ways to do what the computer would do for the page: open a web link. Inside
// the tablet app the app opens it; in a plain browser a new window without a way back to us.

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
