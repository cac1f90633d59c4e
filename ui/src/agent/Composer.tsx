// The composer shared by the agent panel and the Ask screen: attachment chips, a text box that
// grows with its content, send or stop, the attach button with files by picker, drop or paste.

import { useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type DragEvent, type ReactNode } from "react";
import { setDictationDeps } from "../dictation/dictation";
import type { ComposerDictation } from "../dictation/useDictation";
import { localized } from "../i18n/lang";
import { Icon, IconButton } from "../kit";
import { setTabValue, useTabValue } from "../tabs/tabValues";
import { askPrefill } from "./askState";
import { addAttachments, PICKER_ACCEPT, removeAttachment } from "./attachments";
import { EMPTY_DRAFT, K_ATTACH, K_DRAFT, type AgentDraft, type Attachment } from "./conversation";
import { AttachmentChip } from "./MessageView";

// A text dictated for a draft that its place no longer shows goes into that draft: the tab's agent
// draft, or the Ask screen's prefill.
setDictationDeps({
  storeDraft: (place, draftKey, text) => {
    if (place === "ask") askPrefill.set(text);
    else setTabValue<AgentDraft>(draftKey, K_DRAFT, (d) => ({ ...(d ?? EMPTY_DRAFT), text }));
  },
});

export interface ComposerProps {
  keyId: string;
  text: string;
  onText: (text: string) => void;
  onSend: () => void;
  onStop: () => void;
  busy: boolean;
  canSend: boolean;
  placeholder: string;
  maxHeight: number;
  rows?: number;
  chips?: ReactNode;
  bar?: ReactNode;
  hint?: ReactNode;
  focusSeq?: number;
  dictation?: ComposerDictation;
  /** Why nothing can be sent now and where to mend it: shown in the bar, and over the box once a send is tried. */
  blocked?: { reason: string; onSettings: () => void } | null;
}

export function Composer({ keyId, text, onText, onSend, onStop, busy, canSend, placeholder, maxHeight, rows = 1, chips, bar, hint, focusSeq, dictation, blocked }: ComposerProps) {
  const [attach] = useTabValue<Attachment[]>(keyId, K_ATTACH, () => []);
  const [over, setOver] = useState(false);
  const [refused, setRefused] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const composing = useRef(false);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(maxHeight, el.scrollHeight)}px`;
  }, [text, maxHeight]);

  useEffect(() => {
    if (focusSeq) box.current?.focus();
  }, [focusSeq]);
  useEffect(() => setRefused(false), [blocked?.reason, keyId]);
  // Dictation writes into the box of the draft shown now.
  useEffect(() => (box.current && dictation ? dictation.bind(box.current) : undefined), [keyId, !dictation]);

  const files = (list: FileList | null | undefined) => (list ? Array.from(list) : []);
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    const dropped = files(e.dataTransfer?.files);
    if (dropped.length) void addAttachments(keyId, dropped);
  };
  const onPaste = (e: ClipboardEvent) => {
    const pasted = files(e.clipboardData?.files);
    if (!pasted.length) return;
    e.preventDefault();
    void addAttachments(keyId, pasted);
  };
  const recording = dictation?.recording ?? false;
  const sendable = canSend && !recording && (text.trim() !== "" || attach.length > 0);
  // A send that cannot go says so where the person is looking, instead of doing nothing.
  const trySend = () => {
    if (!sendable || busy) return;
    if (blocked) setRefused(true);
    else onSend();
  };
  return (
    <div
      className={over ? "composer drop-over" : "composer"}
      onDragOver={(e) => {
        if (!Array.from(e.dataTransfer?.types ?? []).includes("Files")) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "copy";
        setOver(true);
      }}
      onDragLeave={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setOver(false);
      }}
      onDrop={onDrop}
    >
      {chips ? <div className="ctx-chips">{chips}</div> : null}
      {attach.length ? (
        <div className="att-row">
          {attach.map((a) => <AttachmentChip key={a.id} a={{ name: a.name, kind: a.kind, size: a.size, thumb: a.thumb ?? null }} onRemove={() => removeAttachment(keyId, a.id)} />)}
        </div>
      ) : null}
      {refused && blocked ? (
        <div role="alert">
          <UnavailableLine reason={blocked.reason} onSettings={blocked.onSettings} lead={localized("没有发出去。", "Not sent. ")} />
        </div>
      ) : null}
      <div className="composer-box">
        <textarea
          ref={box}
          rows={rows}
          value={text}
          placeholder={placeholder}
          aria-label={placeholder}
          readOnly={recording}
          onChange={(e) => {
            onText(e.target.value);
            dictation?.typed();
          }}
          onPaste={onPaste}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.shiftKey || e.metaKey || e.ctrlKey || composing.current || e.nativeEvent.isComposing) return;
            e.preventDefault();
            trySend();
          }}
        />
        {dictation?.mic}
        {busy ? (
          <IconButton icon="stop" size="sm" className="composer-stop" label={localized("停止", "Stop")} onClick={onStop} />
        ) : (
          <IconButton icon="send" size="sm" className="composer-send" label={localized("发送", "Send")} disabled={!sendable} onClick={trySend} />
        )}
      </div>
      {dictation?.notice}
      <div className="composer-bar">
        <IconButton
          icon="file"
          size="sm"
          disabled={busy}
          label={localized("添加附件：图片、PDF、Excel / CSV、文本（也可以粘贴或拖进来）", "Attach images, PDF, Excel / CSV or text (or paste / drop them here)")}
          onClick={() => picker.current?.click()}
        />
        <input
          ref={picker}
          type="file"
          multiple
          accept={PICKER_ACCEPT}
          hidden
          onChange={(e) => {
            const picked = files(e.target.files);
            e.target.value = "";
            if (picked.length) void addAttachments(keyId, picked);
          }}
        />
        {bar}
        {blocked && !refused ? <UnavailableLine reason={blocked.reason} onSettings={blocked.onSettings} /> : null}
        <span className="sui-spacer" />
        {hint ? <span className="composer-hint">{hint}</span> : null}
      </div>
    </div>
  );
}

export function UnavailableLine({ reason, onSettings, lead }: { reason: string; onSettings: () => void; lead?: string }) {
  return (
    <div className="model-warn">
      <Icon name="warn" size={12} /> {lead ? <strong>{lead}</strong> : null}
      {reason || localized("当前模型不可用", "The current model is unavailable")}
      {" · "}
      <button type="button" className="link-btn" onClick={onSettings}>{localized("去设置", "Open Settings")}</button>
    </div>
  );
}

/** Keeps a scroller pinned to the bottom while it is near it (under 40 px away). */
export function useStickToBottom(deps: unknown[], resetKey: unknown) {
  const ref = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  useEffect(() => {
    stick.current = true;
  }, [resetKey]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });
  // Content that grows on its own (a chart measuring its width) keeps the thread at the bottom.
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (stick.current) el.scrollTop = el.scrollHeight;
    });
    for (const child of Array.from(el.children)) observer.observe(child);
    return () => observer.disconnect();
  });
  const onScroll = () => {
    const el = ref.current;
    if (el) stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
  };
  return { ref, onScroll, stickNow: () => (stick.current = true), deps };
}
