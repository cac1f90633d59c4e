// The dictation words pane: the words the mic should spell a given way (the team's, the user's
// own and the pairs learned from corrections), and the open-source licences of voice input.

import { useCallback, useEffect, useState } from "react";
import { pageMode, rpcCall } from "../client";
import { checkAvailability, lackOf, speechAvailability } from "../dictation/availability";
import { notInThisBuildText } from "../dictation/texts";
import { errorText } from "../i18n/errorText";
import { useLanguage } from "../i18n/lang";
import { Alert, Button, ConfirmationDialog, Dialog, TextArea, toast, webLink } from "../kit";
import { useAppStore } from "../state/appStore";
import { checkWords, dictText, forgetAllBody, newestFirst, readVocabulary, seenText, speechStatus, wordCount, type LearnedPair, type Vocabulary } from "./dictationWords";

type Editing = { list: "team" | "mine"; text: string; problem: string | null } | null;
type Confirm = { pair: LearnedPair | null } | null;

function WordsEditor({ team }: { team: string | null }) {
  const [vocab, setVocab] = useState<Vocabulary | null>(null);
  const [failed, setFailed] = useState(false);
  const [editing, setEditing] = useState<Editing>(null);
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [note, setNote] = useState<string | null>(null);

  const load = useCallback(() => {
    let live = true;
    setFailed(false);
    rpcCall("speech.vocabulary", {}).then(
      (v) => live && setVocab(readVocabulary(v)),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, []);
  useEffect(load, [load]);

  if (failed)
    return (
      <Alert tone="negative">
        {dictText("听写词汇加载失败。", "The dictation words could not be loaded.")}{" "}
        <Button size="sm" variant="secondary" onClick={() => void load()}>
          {dictText("重试", "Try again")}
        </Button>
      </Alert>
    );
  if (!vocab) return <div className="row-hint">{dictText("载入中…", "Loading…")}</div>;

  const teamWords = new Set(vocab.team.map((t) => t.word.toLowerCase()));
  const editable = team !== null && vocab.canEdit;

  /** Runs one change of the vocabulary; its answer replaces what is shown. */
  const change = async (method: string, params: Record<string, unknown>, onFailure: (failure: unknown) => void) => {
    setBusy(true);
    try {
      setVocab(readVocabulary(await rpcCall(method, params)));
      return true;
    } catch (failure) {
      onFailure(failure);
      return false;
    } finally {
      setBusy(false);
    }
  };
  const toastFailure = (failure: unknown) => toast("error", errorText(failure));

  const save = async () => {
    if (!editing) return;
    const checked = checkWords(editing.text, editing.list === "team" ? vocab.teamMaxWords : vocab.myMaxWords, vocab.maxChars);
    if ("problem" in checked) return setEditing({ ...editing, problem: checked.problem });
    const method = editing.list === "team" ? "speech.vocabulary.teamWords" : "speech.vocabulary.myWords";
    const params = editing.list === "team" ? { words: checked.words, version: vocab.teamVersion ?? 0 } : { words: checked.words };
    const problem = (failure: unknown) =>
      setEditing({
        ...editing,
        problem: speechStatus(failure) === 409 ? dictText("别人刚改过团队的词。请刷新后再改。", "Someone else changed the team words. Reload them and try again.") : dictText("保存失败，请重试。", "The words could not be saved. Try again."),
      });
    if (await change(method, params, problem)) {
      setEditing(null);
      setNote(dictText("已保存。", "Saved."));
    }
  };

  const editor = (list: "team" | "mine") =>
    editing?.list === list ? (
      <div className="dict-edit">
        <TextArea
          rows={8}
          mono={false}
          value={editing.text}
          aria-label={list === "team" ? dictText("团队的词", "Team words") : dictText("我的词", "My words")}
          placeholder={dictText("每行一个名字或术语", "One name or term per line")}
          onChange={(text) => setEditing({ ...editing, text, problem: null })}
        />
        <div className="mg-head">
          <span className="row-hint">{wordCount(editing.text, list === "team" ? vocab.teamMaxWords : vocab.myMaxWords)}</span>
          <span>
            <Button size="sm" variant="secondary" disabled={busy} onClick={() => setEditing(null)}>
              {dictText("取消", "Cancel")}
            </Button>{" "}
            <Button size="sm" busy={busy} onClick={() => void save()}>
              {dictText("保存", "Save")}
            </Button>
          </span>
        </div>
        {editing.problem ? <Alert tone="negative">{editing.problem}</Alert> : null}
      </div>
    ) : null;
  const editButton = (list: "team" | "mine", words: string[]) =>
    editing ? null : (
      <Button size="sm" variant="secondary" disabled={busy} onClick={() => (setNote(null), setEditing({ list, text: words.join("\n"), problem: null }))}>
        {dictText("编辑", "Edit")}
      </Button>
    );

  const pairs = newestFirst(vocab.pairs);
  return (
    <>
      {vocab.where === "local" ? (
        <p className="row-hint">
          {dictText(
            "你还没有登录 Solvance，这些词只存在这台电脑上；登录后会同步到你的团队和 Solvance 的其他应用。",
            "You aren't signed in to Solvance, so these words stay on this computer. Sign in to share them with your teams and Solvance's other apps.",
          )}
        </p>
      ) : null}
      {note ? <div className="row-hint" role="status">{note}</div> : null}
      {team !== null ? (
        <div className="group">
          <div className="mg-head">
            <span>
              <span className="row-title">{dictText("{team} 团队的词", "{team} team words", { team })}</span>
              <span className="row-hint"> {dictText("所有成员都会用到。", "Every member uses these.")}</span>
            </span>
            {vocab.canEdit ? editButton("team", vocab.team.map((t) => t.word)) : null}
          </div>
          {editor("team") ??
            (vocab.team.length ? (
              <ul className="dict-words">
                {vocab.team.map((t) => (
                  <li key={t.word}>
                    {t.word}
                    {t.addedBy ? <span className="row-hint"> · {dictText("{name} 添加", "added by {name}", { name: t.addedBy })}</span> : null}
                  </li>
                ))}
              </ul>
            ) : (
              <div className="row-hint">{dictText("还没有团队的词。", "No team words yet.")}</div>
            ))}
        </div>
      ) : null}
      <div className="group">
        <div className="mg-head">
          <span>
            <span className="row-title">{team !== null ? dictText("我在 {team} 的词", "My words in {team}", { team }) : dictText("我的词", "My words")}</span>
            <span className="row-hint"> {dictText("只有你看得到。", "Only you see these.")}</span>
          </span>
          {editButton("mine", vocab.mine)}
        </div>
        {editor("mine") ??
          (vocab.mine.length ? (
            <ul className="dict-words">
              {vocab.mine.map((word) => (
                <li key={word}>
                  {word}{" "}
                  {teamWords.has(word.toLowerCase()) ? (
                    <span className="row-hint">{dictText("团队里已有", "Already in the team")}</span>
                  ) : editable ? (
                    <Button size="sm" variant="ghost" disabled={busy} onClick={() => void change("speech.vocabulary.promote", { word }, toastFailure)}>
                      {dictText("加到团队", "Add to team")}
                    </Button>
                  ) : null}
                </li>
              ))}
            </ul>
          ) : (
            <div className="row-hint">{dictText("还没有词。", "No words yet.")}</div>
          ))}
      </div>
      <div className="group">
        <div className="mg-head">
          <span>
            <span className="row-title">{dictText("从你的修改里学到的", "Learned from your edits")}</span>
            <span className="row-hint"> {dictText("发送前你改正了麦克风听错的词，就会记在这里。", "When you correct a word the mic got wrong before sending, it is remembered here.")}</span>
          </span>
          {pairs.length ? (
            <Button size="sm" variant="secondary" disabled={busy} onClick={() => setConfirm({ pair: null })}>
              {dictText("全部忘掉", "Forget all")}
            </Button>
          ) : null}
        </div>
        {pairs.length ? (
          <ul className="dict-words">
            {pairs.map((p) => (
              <li key={p.id} data-pair={p.id}>
                {p.heard} → {p.meant} <span className="row-hint">· {seenText(p.count ?? 1)}</span>{" "}
                {editable && !teamWords.has(p.meant.toLowerCase()) ? (
                  <Button size="sm" variant="ghost" disabled={busy} onClick={() => void change("speech.vocabulary.promote", { pairId: p.id }, toastFailure)}>
                    {dictText("加到团队", "Add to team")}
                  </Button>
                ) : null}
                <Button size="sm" variant="ghost" disabled={busy} onClick={() => setConfirm({ pair: p })}>
                  {dictText("删除", "Remove")}
                </Button>
              </li>
            ))}
          </ul>
        ) : (
          <div className="row-hint">{dictText("还没有学到。", "Nothing learned yet.")}</div>
        )}
      </div>
      {confirm ? (
        <ConfirmationDialog
          danger
          busy={busy}
          title={confirm.pair ? dictText("删除这条学到的词？", "Remove this learned word?") : dictText("忘掉所有学到的词？", "Forget everything learned?")}
          confirmLabel={confirm.pair ? dictText("删除", "Remove") : dictText("全部忘掉", "Forget all")}
          cancelLabel={dictText("取消", "Cancel")}
          onClose={() => setConfirm(null)}
          onConfirm={() =>
            void change("speech.vocabulary.forget", confirm.pair ? { pair: confirm.pair.id } : {}, toastFailure).then(() => setConfirm(null))
          }
        >
          <p>
            {confirm.pair
              ? dictText("以后不再把「{heard}」当成「{meant}」。再改正一次会重新学到。", "“{heard}” will no longer be read as “{meant}”. Correcting it again teaches it again.", { heard: confirm.pair.heard, meant: confirm.pair.meant })
              : forgetAllBody(vocab.pairs.length)}
          </p>
        </ConfirmationDialog>
      ) : null}
    </>
  );
}

interface Licence {
  name: string;
  version?: string | null;
  license?: string | null;
  url?: string | null;
  notice?: string | null;
  /** Where the text lies on the computer that recognises. */
  file?: string | null;
}

/** The folder of the licence texts, from the rows' files (a row whose text is published on the
 * web names its address instead); the package's own place when none says. */
export function licenceFolder(list: Licence[]): string {
  const file = list.find((l) => typeof l.file === "string" && l.file.startsWith("/"))?.file;
  return file ? file.slice(0, file.lastIndexOf("/")) : "share/lanternix/licenses/speech";
}

function LicencesDialog({ onClose }: { onClose: () => void }) {
  const [list, setList] = useState<Licence[] | string | null>(null);
  useEffect(() => {
    let live = true;
    rpcCall<Licence[]>("speech.licenses", {}).then(
      (answer) => live && setList(Array.isArray(answer) ? answer : []),
      (failure) => live && setList(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <Dialog
      title={dictText("开源许可：语音输入", "Open-source licences: voice input")}
      onClose={onClose}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={onClose}>
            {dictText("关闭", "Close")}
          </Button>
        </div>
      }
    >
      {list === null ? (
        <div className="row-hint">{dictText("载入中…", "Loading…")}</div>
      ) : typeof list === "string" ? (
        <Alert tone="negative">{list}</Alert>
      ) : (
        <ul className="dict-licences">
          {list.map((l) => (
            <li key={`${l.name} ${l.version ?? ""}`}>
              <div>
                <strong>{l.name}</strong>
                {l.version ? ` (${l.version})` : ""}
                {l.license ? ` · ${l.license}` : ""}
                {webLink(l.url) ? (
                  <>
                    {" · "}
                    <a href={webLink(l.url)!} target="_blank" rel="noreferrer noopener">
                      {l.url!.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "")}
                    </a>
                  </>
                ) : null}
              </div>
              {l.notice ? <div className="row-hint">{l.notice}</div> : null}
            </li>
          ))}
        </ul>
      )}
      {Array.isArray(list) ? <p className="row-hint">{dictText("许可全文在：{f}。", "The licence texts are in {f}.", { f: licenceFolder(list) })}</p> : null}
    </Dialog>
  );
}

export function DictationPane({ computerName = null }: { computerName?: string | null }) {
  useLanguage();
  const ws = useAppStore().tree?.workspace;
  const [licences, setLicences] = useState(false);
  const lacks = lackOf(speechAvailability.use());
  useEffect(() => {
    void checkAvailability();
  }, []);
  if (!ws) return null;
  const team = ws.kind === "team" ? ws.name : null;
  const where = pageMode.isRemote
    ? dictText("识别在 {c} 上进行，这台平板只录音。", "Recognition runs on {c}: this tablet only records.", { c: computerName ?? dictText("配对的电脑", "the paired computer") })
    : dictText("识别在这台电脑上进行，录音不会离开它。", "Recognition runs on this computer; the audio never leaves it.");
  return (
    <div className="mg-pane dict-pane">
      <p className="row-hint">
        {team !== null ? dictText("麦克风按你的写法拼这些词（{n}）。", "Words the mic should spell your way, in {n}.", { n: team }) : dictText("麦克风按你的写法拼这些词（个人）。", "Words the mic should spell your way, in Personal.")}{" "}
        {where}
      </p>
      {lacks ? <Alert tone="warning">{notInThisBuildText(lacks)}</Alert> : null}
      <WordsEditor key={ws.id} team={team} />
      <p className="row-hint">
        {dictText(
          "语音输入用到 FireRedASR2、Parakeet TDT 0.6B v2（NVIDIA，CC BY 4.0）、Silero VAD、sherpa-onnx 和 ONNX Runtime。",
          "Voice input uses FireRedASR2, Parakeet TDT 0.6B v2 (NVIDIA, CC BY 4.0), Silero VAD, sherpa-onnx and ONNX Runtime.",
        )}{" "}
        <Button size="sm" variant="ghost" onClick={() => setLicences(true)}>
          {dictText("开源许可", "Open-source licences")}
        </Button>
      </p>
      {licences ? <LicencesDialog onClose={() => setLicences(false)} /> : null}
    </div>
  );
}
