// Files going with a question: which are taken (count and size limits), what kind they are, and
// how images are shrunk and given a thumbnail before they are sent.

import { localized } from "../i18n/lang";
import { toast } from "../kit/toasts";
import { setTabValue, tabValue } from "../tabs/tabValues";
import { K_ATTACH, type Attachment, type AttachmentKind } from "./conversation";

export const MAX_ATTACHMENTS = 10;
export const MAX_FILE_BYTES = 20 * 1024 * 1024;
export const MAX_IMAGE_SIDE = 2000;
export const MAX_IMAGE_BYTES = 4.5 * 1024 * 1024;
export const THUMB_SIDE = 160;
export const PICKER_ACCEPT = "image/*,.pdf,.xlsx,.xlsm,.xlsb,.xls,.ods,.csv,.tsv,.txt,.json,.sql,.md,.log,.xml,.yaml,.yml,.html,.ini,.conf";
const SENDABLE_IMAGE_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp"];

export function attachmentKind(type: string, name: string): AttachmentKind {
  const lower = name.toLowerCase();
  if (type.startsWith("image/")) return "image";
  if (type === "application/pdf" || lower.endsWith(".pdf")) return "pdf";
  if (/\.(xlsx|xlsm|xlsb|xls|ods)$/.test(lower)) return "sheet";
  return "text";
}

/** Whether an image may go as it is. */
export function imageSendable(type: string, width: number, height: number, size: number): boolean {
  return SENDABLE_IMAGE_TYPES.includes(type) && Math.max(width, height) <= MAX_IMAGE_SIDE && size <= MAX_IMAGE_BYTES;
}

/** Scales (width, height) to fit `side` on the longer side, never enlarging, at least 1 px. */
export function fitSize(width: number, height: number, side: number): { width: number; height: number } {
  const scale = Math.min(1, side / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** The image operations a browser does (a canvas); tests give their own. */
export interface ImageCodec {
  decode(file: Blob): Promise<{ width: number; height: number; draw: (width: number, height: number, type: string, quality?: number) => Promise<Blob | null> }>;
}

export interface Readers {
  codec: ImageCodec;
  bytes: (file: Blob) => Promise<Uint8Array>;
  dataUrl: (blob: Blob) => Promise<string>;
}

export function toBase64(bytes: Uint8Array): string {
  let text = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) text += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(text);
}

function newId(): string {
  return `${Date.now()}-${Math.random()}`;
}

function nameOf(file: File): string {
  if (file.name) return file.name;
  return file.type.startsWith("image/") ? localized("截图.png", "screenshot.png") : "file";
}

async function imageAttachment(file: File, name: string, r: Readers): Promise<Attachment> {
  const image = await r.codec.decode(file);
  const t = fitSize(image.width, image.height, THUMB_SIDE);
  const thumbBlob = await image.draw(t.width, t.height, "image/jpeg", 0.75);
  if (!thumbBlob) throw new Error("thumbnail");
  const thumb = await r.dataUrl(thumbBlob);
  if (imageSendable(file.type, image.width, image.height, file.size)) {
    return { id: newId(), name, size: file.size, kind: "image", mime: file.type, data: toBase64(await r.bytes(file)), thumb };
  }
  const s = fitSize(image.width, image.height, MAX_IMAGE_SIDE);
  let out: Blob | null = null;
  if (file.type === "image/png") {
    out = await image.draw(s.width, s.height, "image/png").catch(() => null);
    if (out && out.size > MAX_IMAGE_BYTES) out = null;
  }
  if (!out) out = await image.draw(s.width, s.height, "image/jpeg", 0.86);
  if (!out) throw new Error("encode");
  return { id: newId(), name, size: file.size, kind: "image", mime: out.type || "image/jpeg", data: toBase64(await r.bytes(out)), thumb };
}

/** Turns picked, dropped or pasted files into attachments, with a toast for each one skipped. */
export async function readAttachments(files: File[], waiting: number, r: Readers): Promise<Attachment[]> {
  const room = Math.max(0, MAX_ATTACHMENTS - waiting);
  if (files.length > room) toast("warn", () => localized("一条消息最多 {n} 个附件", "At most {n} attachments per message", { n: MAX_ATTACHMENTS }));
  const out: Attachment[] = [];
  for (const file of files.slice(0, room)) {
    const name = nameOf(file);
    if (file.size > MAX_FILE_BYTES) {
      toast("error", () => localized("{name} 太大了（单个附件最多 20 MB）", "{name} is too large (20 MB per attachment)", { name }));
      continue;
    }
    const kind = attachmentKind(file.type, name);
    try {
      if (kind === "image") out.push(await imageAttachment(file, name, r));
      else out.push({ id: newId(), name, size: file.size, kind, mime: file.type || "", data: toBase64(await r.bytes(file)) });
    } catch {
      toast("error", () => localized("{name} 读不出来", "Couldn't read {name}", { name }));
    }
  }
  return out;
}

const blobBytes = async (blob: Blob) => new Uint8Array(await blob.arrayBuffer());

const blobDataUrl = (blob: Blob) =>
  new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });

const canvasCodec: ImageCodec = {
  async decode(file) {
    const bitmap = await createImageBitmap(file);
    return {
      width: bitmap.width,
      height: bitmap.height,
      draw: (width, height, type, quality) => {
        const canvas = document.createElement("canvas");
        canvas.width = width;
        canvas.height = height;
        const ctx = canvas.getContext("2d");
        if (!ctx) return Promise.resolve(null);
        ctx.drawImage(bitmap, 0, 0, width, height);
        return new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, type, quality));
      },
    };
  },
};

export const browserReaders: Readers = { codec: canvasCodec, bytes: blobBytes, dataUrl: blobDataUrl };

/** Adds files to the attachments waiting under a conversation key. */
export async function addAttachments(key: string, files: File[], readers: Readers = browserReaders): Promise<void> {
  const waiting = tabValue<Attachment[]>(key, K_ATTACH) ?? [];
  const added = await readAttachments(files, waiting.length, readers);
  if (!added.length) return;
  setTabValue<Attachment[]>(key, K_ATTACH, (old) => [...(old ?? []), ...added].slice(0, MAX_ATTACHMENTS));
}

export function removeAttachment(key: string, id: string): void {
  setTabValue<Attachment[]>(key, K_ATTACH, (old) => (old ?? []).filter((a) => a.id !== id));
}
