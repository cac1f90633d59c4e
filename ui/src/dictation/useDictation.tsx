// What a composer gets from dictation: the microphone button (only where speech is available and
// the browser can capture, or in a build without speech input, where it says so), the notice line, whether the place is recording, and the calls that
// tell dictation the person typed or sent. The composer binds its text box with `bind`.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { pageMode, rpcCall } from "../client";
import { localized, useLanguage } from "../i18n/lang";
import { Icon, Spinner, toastWords } from "../kit";
import { settings } from "../state/navigation";
import { checkAvailability, lackOf, speechAvailability } from "./availability";
import { canCapture } from "./capture";
import { dictationOf, tidiedNotice, useWhatISaidLabel, type Dictation, type Phase, type Place } from "./dictation";
import "./dictation.css";
import { writeIntoBox } from "./joinText";
import { ModelDialog } from "./ModelDialog";
import { modelStatusOf, type Lack, type ModelStatus } from "./modelStatus";
import { elapsedText, modelReadyText, notInThisBuildText, problemText, touchMode } from "./texts";

export interface ComposerDictation {
  recording: boolean;
  mic: ReactNode;
  notice: ReactNode;
  /** Attaches the composer's text box; answers the detach. */
  bind(box: HTMLTextAreaElement): () => void;
  typed(): void;
  sent(text: string): void;
}

function micLabel(phase: Phase): string {
  switch (phase) {
    case "starting":
      return localized("正在打开麦克风…", "Starting the microphone…");
    case "working":
      return localized("正在整理你说的话…", "Tidying up what you said…");
    case "recording":
      return localized("停止并写下你说的话", "Stop and write down what you said");
    default:
      return `${localized("语音输入", "Dictate")} · ${localized("右键或长按打开听写词汇", "Right-click or long-press for dictation words")}`;
  }
}

const LONG_PRESS_MS = 600;

const touchDevice = () => touchMode(pageMode.isRemote, typeof matchMedia !== "undefined" && matchMedia("(pointer: coarse)").matches);

function MicButton({ dictation, disabled, lacks }: { dictation: Dictation; disabled: boolean; lacks: Lack | null }) {
  const view = dictation.view.use();
  const [dialog, setDialog] = useState<ModelStatus | null>(null);
  const press = useRef<{ timer: ReturnType<typeof setTimeout> | null; opened: boolean }>({ timer: null, opened: false });
  const label = lacks ? notInThisBuildText(lacks) : micLabel(view.phase);
  const openWords = () => settings("dictation");
  const endPress = () => {
    if (press.current.timer) clearTimeout(press.current.timer);
    press.current.timer = null;
  };
  const click = () => {
    if (press.current.opened) return void (press.current.opened = false);
    if (view.phase === "recording") return void dictation.stop();
    // Said even where the box is disabled: the sentence is about the build, not the box.
    if (lacks) return void dictation.tell(() => notInThisBuildText(lacks));
    if (view.phase !== "idle" || disabled) return;
    if (touchDevice()) (document.activeElement as HTMLElement | null)?.blur();
    rpcCall("speech.status", {}).then(
      (answer) => {
        const status = modelStatusOf(answer);
        if (status.state === "ready") void dictation.start();
        else if (status.lacks) {
          const lacking = status.lacks;
          dictation.tell(() => notInThisBuildText(lacking));
        }
        else setDialog(status);
      },
      () => dictation.tell(() => problemText("unavailable")),
    );
  };
  return (
    <>
      <button
        type="button"
        className="lanx-mic"
        aria-label={label}
        title={label}
        aria-pressed={view.phase === "recording"}
        data-state={lacks ? "absent" : undefined}
        data-on={view.phase === "recording" ? "" : undefined}
        disabled={!lacks && disabled && view.phase === "idle"}
        onClick={click}
        onContextMenu={(e) => {
          e.preventDefault();
          openWords();
        }}
        onPointerDown={(e) => {
          if (e.pointerType !== "touch") return;
          endPress();
          press.current.timer = setTimeout(() => {
            press.current = { timer: null, opened: true };
            openWords();
          }, LONG_PRESS_MS);
        }}
        onPointerUp={endPress}
        onPointerCancel={endPress}
        onPointerLeave={endPress}
      >
        {view.phase === "starting" || view.phase === "working" ? <Spinner /> : <Icon name={view.phase === "recording" ? "stop" : "mic"} size={14} />}
        {view.phase === "recording" ? <span>{elapsedText(view.elapsed)}</span> : null}
      </button>
      {dialog ? (
        <ModelDialog
          initial={dialog}
          onClose={() => setDialog(null)}
          onReady={() => {
            setDialog(null);
            dictation.tell(() => modelReadyText(touchDevice()));
          }}
        />
      ) : null}
    </>
  );
}

function Notice({ dictation }: { dictation: Dictation }) {
  useLanguage();
  const view = dictation.view.use();
  if (view.offer) {
    return (
      <div className="dictation-notice">
        <span>{tidiedNotice()}</span>
        <button type="button" className="link-btn" onClick={() => dictation.useWhatWasSaid()}>{useWhatISaidLabel()}</button>
      </div>
    );
  }
  return view.problem ? <div className="dictation-notice problem" role="status">{toastWords(view.problem)}</div> : null;
}

export function useDictation(place: Place, draftKey: string, { disabled, onText }: { disabled: boolean; onText: (text: string) => void }): ComposerDictation {
  const dictation = dictationOf(place);
  const view = dictation.view.use();
  const availability = speechAvailability.use();
  const live = useRef({ draftKey, onText });
  live.current = { draftKey, onText };
  useEffect(() => {
    void checkAvailability();
  }, []);
  const lacks = lackOf(availability);
  // A build without speech input shows its microphone even where the browser cannot capture.
  const shown = lacks !== null || (availability === "available" && canCapture());
  return {
    recording: view.phase !== "idle",
    mic: shown ? <MicButton dictation={dictation} disabled={disabled} lacks={lacks} /> : null,
    notice: <Notice dictation={dictation} />,
    bind(box) {
      const attached = {
        draftKey: live.current.draftKey,
        read: () => box.value,
        write: (text: string) => {
          writeIntoBox(box, text);
          live.current.onText(box.value);
        },
      };
      dictation.attach(attached);
      return () => dictation.detach(attached);
    },
    typed: () => dictation.typed(),
    sent: (text) => dictation.sent(live.current.draftKey, text),
  };
}
