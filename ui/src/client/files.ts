// The tablet's file services: picking a file to open, and saving or opening a file the computer
// sent. The tablet apps offer their own share and preview sheets; a plain browser shares or
// downloads.

import { toBase64 } from "./base64";
import { tabletShell } from "./mode";

export const PICK_LIMIT = 4 * 2 ** 20;
const PICK_GRACE_MS = 800;
const SAVE_LINK_MS = 30000;
const OPEN_WINDOW_MS = 60000;

export interface PickedFile {
  name: string;
  text: string | null;
}

export interface FileServices {
  pickFile(filters: { extensions?: string[] }[]): Promise<PickedFile | null>;
  saveFile(name: string, mime: string, bytes: Uint8Array): Promise<string | null>;
  openFile(name: string, mime: string, bytes: Uint8Array): Promise<void>;
}

interface AndroidBridge {
  share(name: string, mime: string, data: string): void;
  view(name: string, mime: string, data: string): void;
}

const android = () => (globalThis as { LanternixAndroid?: AndroidBridge }).LanternixAndroid;
const onIos = () => tabletShell()?.platform === "ios";

async function shell(command: string, args: Record<string, unknown>): Promise<unknown> {
  const app = tabletShell();
  if (typeof app?.invoke !== "function") throw new Error("no tablet app");
  return app.invoke(command, args);
}

const hasShell = () => typeof tabletShell()?.invoke === "function";

/** The browser's share sheet, when it can share this file; a cancel counts as done. */
async function browserShare(file: File): Promise<boolean> {
  if (typeof navigator.canShare !== "function" || !navigator.canShare({ files: [file] })) return false;
  try {
    await navigator.share({ files: [file] });
  } catch (error) {
    if ((error as { name?: string }).name !== "AbortError") throw error;
  }
  return true;
}

function download(name: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.rel = "noopener";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), SAVE_LINK_MS);
}

export const browserFiles: FileServices = {
  pickFile: (filters) =>
    new Promise((resolve) => {
      const input = document.createElement("input");
      input.type = "file";
      input.accept = filters.flatMap((f) => f.extensions ?? []).map((e) => `.${e}`).join(",");
      input.style.display = "none";
      let done = false;
      const finish = (answer: PickedFile | null) => {
        if (done) return;
        done = true;
        window.removeEventListener("focus", onFocus);
        input.remove();
        resolve(answer);
      };
      const onFocus = () => setTimeout(() => finish(null), PICK_GRACE_MS);
      input.onchange = () => {
        const file = input.files?.[0];
        if (!file) return finish(null);
        if (file.size >= PICK_LIMIT) return finish({ name: file.name, text: null });
        file.text().then(
          (text) => finish({ name: file.name, text }),
          () => finish({ name: file.name, text: null }),
        );
      };
      window.addEventListener("focus", onFocus);
      document.body.appendChild(input);
      input.click();
    }),

  saveFile: async (name, mime, bytes) => {
    const bridge = android();
    if (bridge) {
      bridge.share(name, mime, toBase64(bytes));
      return name;
    }
    if (onIos()) {
      try {
        const answer = (await shell("plugin:ios|share_file", { name, data: toBase64(bytes) })) as { completed?: boolean } | null;
        return answer?.completed ? name : null;
      } catch {
        // an older app without the share sheet saves through its own command below
      }
    }
    const file = new File([bytes as BlobPart], name, { type: mime });
    if (!onIos() && (await browserShare(file))) return name;
    if (hasShell()) {
      await shell("save_file", { name, data: toBase64(bytes) });
      return name;
    }
    download(name, file);
    return name;
  },

  openFile: async (name, mime, bytes) => {
    const bridge = android();
    if (bridge) return bridge.view(name, mime, toBase64(bytes));
    if (onIos()) {
      try {
        await shell("plugin:ios|preview_file", { name, data: toBase64(bytes) });
      } catch {
        await shell("save_file", { name, data: toBase64(bytes) });
      }
      return;
    }
    const file = new File([bytes as BlobPart], name, { type: mime });
    if (await browserShare(file)) return;
    if (hasShell()) {
      await shell("save_file", { name, data: toBase64(bytes) });
      return;
    }
    const url = URL.createObjectURL(file);
    window.open(url, "_blank", "noopener");
    setTimeout(() => URL.revokeObjectURL(url), OPEN_WINDOW_MS);
  },
};
