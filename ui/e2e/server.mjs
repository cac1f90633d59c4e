// A tiny static server for the built page on 127.0.0.1, sending the page's content security
// policy with every HTML answer so the tests catch anything the policy would block.

import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// The same policy as the window's (app/shell_context.cpp; the app's tests compare the two).
export const CSP = [
  "base-uri 'self'",
  "connect-src 'self' ipc: http://ipc.localhost",
  "default-src 'self'",
  "font-src 'self' data:",
  "form-action 'none'",
  "frame-ancestors 'none'",
  "frame-src 'none'",
  "img-src 'self' data: blob:",
  "media-src 'self' data: blob:",
  "object-src 'none'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "worker-src 'self' blob:",
].join("; ");

// What the WebKitGTK runs have each page run before its own scripts (page set-up and the probe
// of its problems, see webkitPage.mjs): WebDriver has no such hook, so the page's HTML names it
// first. The Chromium runs hand their scripts to the browser and leave this empty. A worker runs
// one test at a time, so one set serves every page it opens.
const PRELOAD = "/__lanx-e2e-preload.js";
let preload = "";

/** Sets the scripts every page served from now on runs first; "" for none. */
export function setPreload(text) {
  preload = text;
}

/** Serves `root` on a free loopback port; `extraConnect` widens connect-src (bridge tests). */
export function serveDist(root, extraConnect = "") {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (preload && path === PRELOAD) {
      res.writeHead(200, { "Content-Type": "text/javascript", "Cache-Control": "no-store" }).end(preload);
      return;
    }
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      const headers = { "Content-Type": type, "Cache-Control": "no-store" };
      if (type === "text/html") headers["Content-Security-Policy"] = extraConnect ? CSP.replace("connect-src 'self'", `connect-src 'self' ${extraConnect}`) : CSP;
      const first = preload && type === "text/html" ? `<script src="${PRELOAD}"></script>` : "";
      res.writeHead(200, headers).end(first ? body.toString("utf8").replace("<head>", `<head>${first}`) : body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}
