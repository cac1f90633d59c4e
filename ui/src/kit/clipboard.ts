// Copying text: through the core ("app.copy", the desktop's clipboard), else the browser's.
// WebKit lets a page write the clipboard only within the user's gesture, which has ended by the
// time the core answers, so the browser's write starts at once with its content promised: the
// text when the core could not copy, a refusal when it did. Engines without promised clipboard
// content write the text once the core has failed.

import { rpcCall } from "../client";

/** Copies `text`; answers whether the core or the browser took it. */
export async function copyToClipboard(text: string): Promise<boolean> {
  const core = rpcCall("app.copy", { text }).then(
    () => true,
    () => false,
  );
  const browser = browserCopy(text, core);
  return (await core) || (await browser);
}

function browserCopy(text: string, core: Promise<boolean>): Promise<boolean> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard) return Promise.resolve(false);
  const written = (write: Promise<void>) =>
    write.then(
      () => true,
      () => false,
    );
  if (typeof ClipboardItem === "undefined" || !clipboard.write)
    return core.then((copied) => !copied && written(clipboard.writeText(text)));
  const content = core.then((copied) => (copied ? Promise.reject(new Error("the core copied it")) : new Blob([text], { type: "text/plain" })));
  // The refusal is the expected end when the core copied; it is no error of the page.
  content.catch(() => undefined);
  return written(clipboard.write([new ClipboardItem({ "text/plain": content })]));
}
