// The model settings: Claude Code's state, path and the Claude models ("claude-code"); API keys,
// custom endpoints and the naming model ("models"); and the dialogs that edit a key or an
// endpoint, each tested before it can be picked.

import { useEffect, useState } from "react";
import { onCoreEvent, pageMode, rpcCall, toCallError } from "../client";
import { errorText } from "../i18n/errorText";
import { isApplePlatform, localized } from "../i18n/lang";
import { Button, confirmDialog, Dialog, Field, Pill, Segmented, SecretField, Spinner, TextInput, toast, type SecretState } from "../kit";
import { reloadApp, setPrefs, useAppStore, vaultKeyPlace } from "../state/appStore";
import { openLink } from "../state/links";
import { settings } from "../state/navigation";
import { currentChoice, loadModelList, namingModel } from "../agent/models";
import { SectionHead } from "./SettingRow";
import {
  ANTHROPIC_BASE, ANTHROPIC_KEYS_PAGE, API_KEY_SUFFIX, CLAUDE_CODE_GUIDE, CLAUDE_MODELS, endpointToSave, isApiKeyEntry, MODEL_IDS, PRESETS, testSignature, trimSlashes, validBaseUrl,
  type CustomModel,
} from "./modelForms";

interface ClaudeStatus {
  installed?: boolean;
  loggedIn?: boolean;
  version?: string | null;
  account?: string | null;
  path?: string | null;
  error?: string | null;
}

const device = () => (isApplePlatform() ? "Mac" : localized("电脑", "computer"));

function useModels() {
  const [status, setStatus] = useState<ClaudeStatus | null>(null);
  const [custom, setCustom] = useState<CustomModel[]>([]);
  const [label, setLabel] = useState("");
  const [account, setAccount] = useState<string | null>(null);
  const load = async () => {
    try {
      const a = await rpcCall<{ claude?: ClaudeStatus; custom?: CustomModel[]; claudeLabel?: string; account?: string }>("agent.models", {});
      setStatus(a.claude ?? null);
      const list = Array.isArray(a.custom) ? (a.custom as (CustomModel & { label?: string })[]) : [];
      setCustom(list.map((c) => ({ ...c, name: c.name ?? c.label ?? c.id ?? "", baseUrl: c.baseUrl ?? "", model: c.model ?? "" })));
      setLabel(a.claudeLabel ?? "");
      setAccount(a.account ?? null);
    } catch {
      // the pane keeps what it showed
    }
    void loadModelList();
  };
  useEffect(() => {
    void load();
    return onCoreEvent("claude", (p) => {
      setStatus(p as ClaudeStatus);
      void load();
    });
  }, []);
  return { status, setStatus, custom, label, account, load };
}

export function ClaudeCodePane() {
  const { app, tree } = useAppStore();
  const { status, setStatus, label, account, load } = useModels();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const saved = (app?.prefs.claudePath as string | null) ?? "";
  const [pathOpen, setPathOpen] = useState(!!saved);
  const [path, setPath] = useState(saved);
  const choice = currentChoice();
  const usable = !!status?.installed && !!status?.loggedIn;
  const ws = tree?.workspace;

  const act = async (run: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await run();
    } catch (e) {
      setError(errorText(toCallError(e)));
    } finally {
      setBusy(false);
    }
  };
  const check = () =>
    act(async () => {
      const s = await rpcCall<ClaudeStatus>("claude.refresh", {});
      setStatus(s);
      await load();
      await reloadApp();
      if (s.installed && s.loggedIn) toast("ok", () => localized("Claude Code {v} · 已登录", "Claude Code {v} · Signed in", { v: s.version ?? "" }));
      else if (s.installed) toast("info", () => localized("Claude Code 已找到，但还没登录", "Found Claude Code, but it isn't signed in"));
      else toast("info", () => localized("还是没找到 Claude Code", "Still can't find Claude Code"));
    });
  const apply = (value: string) =>
    act(async () => {
      const p = value.trim();
      await setPrefs({ claudePath: p || null });
      const s = await rpcCall<ClaudeStatus>("claude.refresh", {});
      setStatus(s);
      await load();
      if (!s.installed && p) setError(s.error || localized("{p} 不是可执行的 claude", "{p} isn't an executable claude", { p }));
      else if (s.installed && p) {
        toast("ok", () => localized("已找到 Claude Code {v}", "Found Claude Code {v}", { v: s.version ?? "" }));
        setPathOpen(false);
      }
    });
  const pick = (name: string) =>
    act(async () => {
      const acc = choice.kind === "claude" && choice.account ? choice.account : account;
      await setPrefs({ model: acc ? { kind: "claude", name, account: acc } : { kind: "claude", name } });
    });
  const remote = pageMode.isRemote;
  return (
    <div className="mg-pane">
      <p className="row-hint">
        {ws?.kind === "team"
          ? localized(
              "Agent 用哪个模型：在 {ws} 里记住 {ws} 的选择（{ws} 的 Claude 账号，或者你自己的端点）。用 {ws} 的 Claude 账号时，Agent 只用团队共享的连接。Claude Code、它的登录和 API key 都是这台 {device} 的。",
              "Which model the Agent uses: remembered for {ws} ({ws}'s Claude accounts, or an endpoint of your own). On {ws}'s Claude account the Agent only uses the team's shared connections. Claude Code, its sign-ins and the API keys belong to this {device}.",
              { ws: ws.name, device: device() },
            )
          : localized("Agent 用哪个模型：每个工作区记住自己的选择。Claude Code、它的登录和 API key 都是这台 {device} 的。", "Which model the Agent uses: each workspace remembers its own choice. Claude Code, its sign-ins and the API keys belong to this {device}.", { device: device() })}
      </p>
      <SectionHead pane title="Claude" note={localized("通过这台电脑的 Claude Code · {a}", "Through Claude Code on this computer · {a}", { a: label })} />
      <div className="group">
        {!status ? (
          <div className="row"><Spinner loading /></div>
        ) : !status.installed ? (
          <div className="row column">
            <div className="row-title warn">{localized("没有找到 Claude Code", "Claude Code not found")}</div>
            <p className="row-hint">
              {localized("安装并登录 Claude Code 之后，下面的 Claude 模型会自动可用，不用填任何 token。", "Install Claude Code and sign in, and the Claude models below become available automatically. No token needed.")}
              {status.error ? localized(" （{e}）", " ({e})", { e: status.error }) : ""}
            </p>
            <div className="row-actions">
              <Button size="sm" variant="secondary" onClick={() => void openLink(CLAUDE_CODE_GUIDE)}>{localized("安装说明", "Install guide")}</Button>
              <Button size="sm" variant="secondary" disabled={remote} title={remote ? localized("Claude Code 的路径只能在电脑上改", "Claude Code's path is only changed on the computer") : undefined} onClick={() => setPathOpen((o) => !o)}>
                {localized("手动指定路径…", "Set path manually…")}
              </Button>
              <Button size="sm" variant="secondary" busy={busy} onClick={() => void check()}>{localized("重新检测", "Check again")}</Button>
            </div>
          </div>
        ) : !status.loggedIn ? (
          <div className="row column">
            <div className="row-title warn">{localized("Claude Code 还没登录", "Claude Code isn't signed in")}</div>
            <p className="row-hint">
              {localized("在终端运行 ", "Run ")}
              <code>claude</code>
              {localized("，用你自己的账号登录，回来点「重新检测」。Lanternix 直接用这个登录，这里不需要填任何 token。", " in a terminal and sign in with your own account, then come back and click \u201cCheck again\u201d. Lanternix uses that sign-in directly; there's no token to enter here.")}
            </p>
            <div className="row-actions">
              <Button size="sm" variant="secondary" busy={busy} onClick={() => void check()}>{localized("重新检测", "Check again")}</Button>
            </div>
          </div>
        ) : (
          <div className="row">
            <div className="row-text">
              <div className="row-title">
                {`Claude Code ${status.version ?? ""} · `}
                {status.account ? localized("已登录（{a}）", "Signed in ({a})", { a: status.account }) : localized("已登录", "Signed in")}
              </div>
              <p className="row-hint">
                {/* The dot stays with the path, which a long one wraps before. */}
                {status.path ?? ""}
                {"\u00a0· "}
                {localized("调用方式 ", "Runs ")}
                <code>claude -p</code>
                {localized("，用你自己的订阅额度", " on your own subscription")}
              </p>
            </div>
            <div className="row-actions">
              {!remote ? <Button size="sm" variant="secondary" onClick={() => setPathOpen((o) => !o)}>{localized("路径…", "Path…")}</Button> : null}
              <Button size="sm" variant="secondary" busy={busy} onClick={() => void check()}>{localized("重新检测", "Check again")}</Button>
            </div>
          </div>
        )}
        {pathOpen ? (
          <div className="row column">
            <div className="row-title">{localized("Claude Code 路径", "Claude Code path")}</div>
            <p className="row-hint">
              {localized(
                "自动检测（~/.local/bin、/usr/local/bin、~/.claude/local）找不到时手动指定",
                "Set it here if auto-detection (~/.local/bin, /usr/local/bin, ~/.claude/local) can't find it",
              )}
            </p>
            <div className="row-actions">
              <TextInput value={path} onChange={setPath} mono placeholder={localized("自动检测", "Auto-detect")} onEnter={() => void apply(path)} />
              <Button size="sm" disabled={path.trim() === saved} busy={busy} onClick={() => void apply(path)}>{localized("应用", "Apply")}</Button>
              {saved ? (
                <Button size="sm" variant="ghost" title={localized("恢复自动检测", "Back to auto-detect")} onClick={() => (setPath(""), void apply(""))}>
                  {localized("恢复自动检测", "Back to auto-detect")}
                </Button>
              ) : null}
            </div>
          </div>
        ) : null}
      </div>
      <div className="group" role="radiogroup" aria-label="Claude">
        {CLAUDE_MODELS.map(([id, name, zh, en]) => {
          const on = choice.kind === "claude" && choice.name === id;
          return (
            <label key={id} className={usable ? "row radio-row" : "row radio-row off"} title={usable ? undefined : status?.installed ? localized("Claude Code 还没登录", "Claude Code isn't signed in") : localized("没有找到 Claude Code", "Claude Code not found")}>
              <input type="radio" name="claude-model" checked={on} disabled={!usable || busy} onChange={() => void pick(id)} />
              <span className="row-text">
                <span className="row-title">{name}</span>
                <span className="row-hint">{localized(zh, en)}</span>
              </span>
            </label>
          );
        })}
      </div>
      {error ? <p className="pane-error">{error}</p> : null}
    </div>
  );
}

function TestPill({ m }: { m: CustomModel }) {
  if (m.tested) return <Pill tone="positive">{localized("测试通过", "Test passed")}</Pill>;
  if (m.lastError) return <span title={m.lastError}><Pill tone="negative">{localized("测试没通过", "Test failed")}</Pill></span>;
  return <Pill>{localized("未测试", "Not tested")}</Pill>;
}

type Editing = { kind: "key" | "endpoint"; entry: CustomModel | null } | null;

export function ModelsPane() {
  const { app } = useAppStore();
  const { status, custom, load } = useModels();
  const [editing, setEditing] = useState<Editing>(null);
  const choice = currentChoice();
  const keys = custom.filter(isApiKeyEntry);
  const endpoints = custom.filter((m) => !isApiKeyEntry(m));
  const cli = !!status?.installed;
  const pick = (m: CustomModel) => {
    if (!m.tested || !m.id) return;
    setPrefs({ model: { kind: "custom", id: m.id } }).catch((e) => toast("error", toCallError(e).message));
  };
  const row = (m: CustomModel, kind: "key" | "endpoint") => {
    const on = choice.kind === "custom" && choice.id === m.id;
    const line =
      kind === "key"
        ? `${m.model} · ${m.hasKey ? localized("key 加密存在这台 {device} 上", "Key saved encrypted on this {device}", { device: device() }) : localized("没有 API key", "No API key")}`
        : `${trimSlashes(m.baseUrl)} · ${localized("模型 {m}", "Model {m}", { m: m.model })}${m.hasKey ? "" : localized(" · 没有 API key", " · No API key")}`;
    return (
      <div key={m.id} className="row">
        <label className={m.tested ? "radio-row" : "radio-row off"} title={m.tested ? undefined : localized("测试通过之后才能选", "Can be selected once it passes a test")}>
          <input type="radio" name="custom-model" checked={on} disabled={!m.tested} onChange={() => pick(m)} />
          <span className="row-text">
            <span className="row-title">{m.name}</span>
            <span className="row-hint">{line + (m.runner === "claude" ? localized(" · 经 Claude Code 运行", " · Runs through Claude Code") : "")}</span>
          </span>
        </label>
        <div className="row-actions">
          <TestPill m={m} />
          <Button size="sm" variant="secondary" onClick={() => setEditing({ kind, entry: m })}>{localized("编辑…", "Edit…")}</Button>
        </div>
      </div>
    );
  };
  const fast = namingModel(status, choice, app?.prefs.fastModel);
  const claudeNames = namingModel(status, choice, "haiku") === "haiku";
  return (
    <div className="mg-pane">
      <SectionHead pane title="Anthropic API key" note={localized("用你自己的 key 直连 Anthropic API，每个工作区都能选", "Your own key, straight to the Anthropic API — offered in every workspace")} />
      <div className="group">
        {keys.map((m) => row(m, "key"))}
        <div className="row">
          <Button size="sm" variant="secondary" onClick={() => setEditing({ kind: "key", entry: null })}>{localized("添加 Anthropic API key…", "Add Anthropic API key…")}</Button>
          {!keys.length ? <span className="row-hint">{localized("按 API 用量计费，不需要 Claude Code", "Billed by API usage; no Claude Code needed")}</span> : null}
        </div>
      </div>
      <SectionHead pane title={localized("给标签起名", "Tab names")} note={localized("快速模型", "Fast model")} />
      <div className="group">
        <div className="row">
          <div className="row-text">
            <div className="row-title">{localized("起名用的模型", "Naming model")}</div>
            <p className="row-hint">{localized("第一次运行或 Agent 生成语句后，用它给标签起一个短名字（比如「近 7 天付款订单」）", "Gives a tab a short name after its first run or once the Agent writes a statement (like \u201cPaid orders, last 7 days\u201d)")}</p>
          </div>
          <Segmented
            value={fast}
            label={localized("起名用的模型", "Naming model")}
            options={[
              { value: "haiku", label: localized("Haiku（快、省额度）", "Haiku (fast, light on usage)"), disabled: !claudeNames, title: claudeNames ? undefined : localized("需要 Claude Code", "Needs Claude Code") },
              { value: "same", label: localized("和当前模型一样", "Same as current model") },
            ]}
            onChange={(v) => void setPrefs({ fastModel: v }).catch((e) => toast("error", toCallError(e).message))}
          />
        </div>
        <p className="row-hint pad">{localized("没有可用的 Claude Code 时，用当前选的模型起名。", "Without Claude Code, the selected model names tabs instead.")}</p>
      </div>
      <SectionHead pane title={localized("自定义端点", "Custom endpoints")} note={localized("Anthropic 协议（v1 不支持 OpenAI 协议），每个工作区都能选", "Anthropic protocol (v1 doesn't support the OpenAI protocol) — offered in every workspace")} />
      <div className="group">
        {endpoints.map((m) => row(m, "endpoint"))}
        <div className="row">
          <Button size="sm" variant="secondary" onClick={() => setEditing({ kind: "endpoint", entry: null })}>{localized("添加端点…（Base URL + API key + 模型名）", "Add endpoint… (Base URL + API key + model name)")}</Button>
        </div>
      </div>
      <p className="row-hint">
        {localized(
          "API key 加密存在这台 {device} 上（加密用的密钥{place}），不上传。你自己的端点在每个工作区都能选，在团队工作区里问到的团队数据也会发给它。查询和结果只发给你选的模型，不经过 Solvance 的服务器。",
          "API keys are saved encrypted on this {device} (the key that encrypts them is {place}) and never uploaded. Your own endpoints are offered in every workspace — team data you ask about in a team workspace goes to them too. Queries and results go only to the model you choose, never through Solvance's servers.",
          { device: device(), place: vaultKeyPlace() },
        )}
      </p>
      {editing?.kind === "key" ? <ApiKeyDialog entry={editing.entry} cli={cli} onClose={() => setEditing(null)} onChanged={load} /> : null}
      {editing?.kind === "endpoint" ? <EndpointDialog entry={editing.entry} cli={cli} onClose={() => setEditing(null)} onChanged={load} /> : null}
    </div>
  );
}

function RunnerField({ value, onChange, cli }: { value: "direct" | "claude"; onChange: (v: "direct" | "claude") => void; cli: boolean }) {
  const unavailable = !cli && value !== "claude";
  return (
    <>
      <Field
        label={localized("运行方式", "Runs through")}
        hint={
          value === "claude"
            ? localized("由本机 Claude Code 运行（ANTHROPIC_BASE_URL + 这个 key），和 Claude 模型一样的工具和会话。", "Claude Code on this computer runs it (ANTHROPIC_BASE_URL + this key), with the same tools and sessions as the Claude models.")
            : localized("Lanternix 直接调用这个端点，不需要 Claude Code。", "Lanternix calls the endpoint itself; no Claude Code needed.")
        }
      >
        <Segmented
          value={value}
          label={localized("运行方式", "Runs through")}
          options={[
            { value: "direct", label: "Lanternix" },
            { value: "claude", label: "Claude Code", disabled: unavailable, title: !cli ? localized("需要 Claude Code", "Needs Claude Code") : undefined },
          ]}
          onChange={onChange}
        />
      </Field>
      {/* Said in the dialog, not only on hover, with the way to where the path is set. */}
      {unavailable ? (
        <p className="row-hint runner-why">
          {localized("这台电脑上没有找到 Claude Code，所以不能选它来运行。", "Claude Code wasn't found on this computer, so it can't run this endpoint.")}{" "}
          <Button variant="link" size="sm" onClick={() => settings("claude-code")}>
            {localized("去设置 Claude Code 的路径", "Set the Claude Code path")}
          </Button>
        </p>
      ) : null}
    </>
  );
}

const keyParam = (s: SecretState): { apiKey?: string | null } => (s.kind === "new" ? { apiKey: s.text } : s.kind === "cleared" ? { apiKey: null } : {});

/** Removes the entry once the person confirms; false when they kept it. */
async function removeModel(entry: CustomModel, question: string, okText: string): Promise<boolean> {
  if (!(await confirmDialog({ title: question, danger: true, okText }))) return false;
  await rpcCall("models.delete", { id: entry.id });
  const choice = currentChoice();
  if (choice.kind === "custom" && choice.id === entry.id) await setPrefs({ model: { kind: "claude", name: "opus" } }).catch(() => undefined);
  return true;
}

function ApiKeyDialog({ entry, cli, onClose, onChanged }: { entry: CustomModel | null; cli: boolean; onClose: () => void; onChanged: () => Promise<void> }) {
  const [secret, setSecret] = useState<SecretState>({ kind: "unchanged" });
  const [model, setModel] = useState(entry?.model ?? MODEL_IDS[0][0]);
  const [runner, setRunner] = useState<"direct" | "claude">(entry?.runner ?? "direct");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [tested, setTested] = useState(entry?.tested ?? false);
  const ids = MODEL_IDS.some(([id]) => id === model) ? MODEL_IDS : [...MODEL_IDS, [model, model] as [string, string]];
  const changed = secret.kind !== "unchanged" || model !== (entry?.model ?? MODEL_IDS[0][0]) || runner !== (entry?.runner ?? "direct");
  const enabled = !busy && (entry ? changed || !tested : secret.kind === "new");
  const label = ids.find(([id]) => id === model)?.[1] ?? model;
  const save = async () => {
    if (!entry && secret.kind !== "new") {
      setError(localized("先粘贴 API key", "Paste your API key first"));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const saved = await rpcCall<CustomModel>("models.save", { model: { ...(entry?.id ? { id: entry.id } : {}), name: `${label}${API_KEY_SUFFIX}`, baseUrl: ANTHROPIC_BASE, model, runner, authEnv: "ANTHROPIC_API_KEY" }, ...keyParam(secret) });
      await onChanged();
      const result = await rpcCall<{ ok?: boolean; latencyMs?: number | null; error?: string | null }>("models.test", { id: saved.id, baseUrl: ANTHROPIC_BASE, model, ...(secret.kind === "new" ? { apiKey: secret.text } : {}) });
      await onChanged();
      if (result.ok) {
        toast("ok", () => localized("{m} 可以用了 · {ms} ms", "{m} is ready · {ms} ms", { m: label, ms: result.latencyMs ?? "—" }));
        onClose();
      } else {
        setTested(false);
        setError(localized("已保存，但测试没通过：{e}", "Saved, but the test failed: {e}", { e: result.error ?? "" }));
      }
    } catch (e) {
      setError(errorText(toCallError(e)));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={entry ? localized("编辑 Anthropic API key", "Edit Anthropic API key") : localized("添加 Anthropic API key", "Add Anthropic API key")}
      sub={localized("用你自己的 Anthropic API key 调用 Claude，按 API 用量计费。key 加密存在这台 {device} 上（加密用的密钥{place}），不上传。", "Use Claude with your own Anthropic API key, billed by API usage. The key is saved encrypted on this {device} (the key that encrypts it is {place}) and never uploaded.", { device: device(), place: vaultKeyPlace() })}
      onClose={onClose}
      dismissable={!changed && !busy}
      busy={busy}
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="ghost" onClick={() => void openLink(ANTHROPIC_KEYS_PAGE)}>{localized("获取 API key", "Get an API key")}</Button>
          {entry ? (
            <Button variant="danger-text" disabled={busy} onClick={() => void removeModel(entry, localized("确认移除？", "Remove key?"), localized("移除", "Remove")).then((gone) => gone && (toast("ok", () => localized("已移除 {m}", "Removed {m}", { m: label })), void onChanged(), onClose())).catch((e) => setError(errorText(toCallError(e))))}>
              {localized("移除", "Remove")}
            </Button>
          ) : null}
          <Button variant="secondary" onClick={onClose} disabled={busy}>{localized("取消", "Cancel")}</Button>
          <Button primary disabled={!enabled} busy={busy} onClick={() => void save()}>{localized("保存并测试", "Save & test")}</Button>
        </div>
      }
    >
      <Field label="API key">
        <SecretField saved={!!entry?.hasKey} state={secret} onChange={setSecret} placeholder="sk-ant-api03-••••••••" />
      </Field>
      <Field label={localized("模型", "Model")}>
        <select className="sui-input" value={model} onChange={(e) => setModel(e.target.value)}>
          {ids.map(([id, name]) => <option key={id} value={id}>{name}</option>)}
        </select>
      </Field>
      <RunnerField value={runner} onChange={setRunner} cli={cli} />
      <p className="dialog-hint">
        {busy ? <><Spinner loading /> {localized("正在发一条测试消息…", "Sending a test message…")}</> : localized("保存后会发一条测试消息；通过后就能在 Agent 的模型列表里选它。以后可以随时在这里换模型。", "After saving, a test message is sent; once it passes, you can pick it in the Agent's model list. You can switch the model here any time.")}
      </p>
    </Dialog>
  );
}

function EndpointDialog({ entry, cli, onClose, onChanged }: { entry: CustomModel | null; cli: boolean; onClose: () => void; onChanged: () => Promise<void> }) {
  const [name, setName] = useState(entry?.name ?? "");
  const [baseUrl, setBaseUrl] = useState(entry?.baseUrl ?? ANTHROPIC_BASE);
  const [model, setModel] = useState(entry?.model ?? "");
  const [runner, setRunner] = useState<"direct" | "claude">(entry?.runner ?? "direct");
  const [secret, setSecret] = useState<SecretState>({ kind: "unchanged" });
  const [test, setTest] = useState<{ busy: true } | { ok: boolean; latencyMs?: number | null; error?: string | null; sig: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const typed = secret.kind === "new" ? secret.text : undefined;
  const sig = testSignature(baseUrl, model, typed);
  const current = test && "sig" in test && test.sig === sig ? test : null;
  const complete = !!name.trim() && validBaseUrl(baseUrl) && !!model.trim();
  const changed = name !== (entry?.name ?? "") || baseUrl !== (entry?.baseUrl ?? ANTHROPIC_BASE) || model !== (entry?.model ?? "") || runner !== (entry?.runner ?? "direct") || secret.kind !== "unchanged";
  const runTest = async () => {
    setTest({ busy: true });
    try {
      const r = await rpcCall<{ ok?: boolean; latencyMs?: number | null; error?: string | null }>("models.test", { ...(entry?.id ? { id: entry.id } : {}), baseUrl: trimSlashes(baseUrl), model: model.trim(), ...(typed ? { apiKey: typed } : {}) });
      setTest({ ok: !!r.ok, latencyMs: r.latencyMs, error: r.error, sig });
    } catch (e) {
      setTest({ ok: false, error: errorText(toCallError(e)), sig });
    }
  };
  const save = async () => {
    if (!complete) {
      setError(localized("名称、Base URL（https://…）和模型名都要填", "Name, Base URL (https://…) and model name are all required"));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const out = endpointToSave({ name, baseUrl, model, runner }, entry, !!current?.ok, secret.kind !== "unchanged");
      await rpcCall("models.save", { model: out, ...keyParam(secret) });
      toast("ok", () => localized("已保存端点 {n}", "Saved endpoint {n}", { n: out.name }) + (out.tested ? "" : localized("：测试通过后才能选用", ". It can be selected once it passes a test")));
      await onChanged();
      onClose();
    } catch (e) {
      setError(errorText(toCallError(e)));
    } finally {
      setBusy(false);
    }
  };
  const address = baseUrl.trim() ? trimSlashes(baseUrl) : "https://…";
  const testing = !!test && "busy" in test;
  return (
    <Dialog
      title={entry ? localized("编辑端点 · {n}", "Edit endpoint · {n}", { n: entry.name }) : localized("添加端点", "Add endpoint")}
      sub={localized("任何兼容 Anthropic Messages API 的端点：官方 API、公司网关、第三方兼容服务。点「测试」通过之后才能选用。", "Any endpoint compatible with the Anthropic Messages API: the official API, a company gateway or a third-party service. It can be selected once \u201cTest\u201d passes.")}
      onClose={onClose}
      dismissable={!changed}
      busy={busy}
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <span className="dialog-hint">
            {testing ? localized("正在发一条测试消息…", "Sending a test message…") : current ? (current.ok ? localized("测试通过", "Test passed") + (current.latencyMs ? ` · ${current.latencyMs} ms` : "") : localized("测试没通过", "Test failed")) : null}
          </span>
          {entry ? (
            <Button variant="danger-text" disabled={busy} onClick={() => void removeModel(entry, localized("确认删除？", "Delete endpoint?"), localized("删除", "Delete")).then((gone) => gone && (toast("ok", () => localized("已删除端点 {n}", "Deleted endpoint {n}", { n: entry.name })), void onChanged(), onClose())).catch((e) => setError(errorText(toCallError(e))))}>
              {localized("删除", "Delete")}
            </Button>
          ) : null}
          <Button variant="secondary" disabled={!complete || testing} onClick={() => void runTest()}>{localized("测试", "Test")}</Button>
          <Button primary busy={busy} onClick={() => void save()}>{localized("保存", "Save")}</Button>
        </div>
      }
    >
      {!entry ? (
        <Field label={localized("服务商", "Provider")} hint={localized("大多数模型服务商都提供 Anthropic 兼容地址（通常以 /anthropic 结尾）。预设只填地址和建议的模型名；模型名以服务商控制台为准，点「测试」确认。", "Most model providers offer an Anthropic-compatible address (usually ending in /anthropic). A preset fills in the address and a suggested model; check the model name in the provider's console and confirm with \u201cTest\u201d.")}>
          <div className="preset-chips">
            {PRESETS.map((p) => (
              <button
                key={p.baseUrl}
                type="button"
                className={trimSlashes(baseUrl) === p.baseUrl ? "ctx-chip toggle on" : "ctx-chip"}
                onClick={() => {
                  setBaseUrl(p.baseUrl);
                  setModel(p.model);
                  if (!name.trim() || PRESETS.some((q) => q.name === name)) setName(p.name);
                }}
              >
                {p.label()}
              </button>
            ))}
          </div>
        </Field>
      ) : null}
      <Field label={localized("名称", "Name")}>
        <TextInput value={name} onChange={setName} placeholder={localized("公司网关", "Company gateway")} autoFocus={!entry} />
      </Field>
      <Field label="Base URL">
        <TextInput value={baseUrl} onChange={setBaseUrl} mono invalid={!validBaseUrl(baseUrl)} />
      </Field>
      <Field label="API key">
        <SecretField saved={!!entry?.hasKey} state={secret} onChange={setSecret} placeholder={trimSlashes(baseUrl) === ANTHROPIC_BASE ? "sk-ant-api03-••••••••" : "API key"} />
      </Field>
      <Field label={localized("模型名", "Model")} error={current && !current.ok ? current.error ?? null : null}>
        <TextInput value={model} onChange={setModel} mono placeholder={baseUrl.includes("moonshot") ? "kimi-…" : "claude-sonnet-5-5"} />
      </Field>
      <RunnerField value={runner} onChange={setRunner} cli={cli} />
      <p className="dialog-hint">
        {localized("请求发到 ", "Requests go to ")}
        <code>{`${address}/v1/messages`}</code>
        {localized("（流式），带 ", " (streaming) with the ")}
        <code>x-api-key</code>
        {localized(" 和 ", " and ")}
        <code>anthropic-version</code>
        {localized(" 头。工具调用和内置 Agent 共用同一套工具。", " headers. Tool calls use the same tools as the built-in Agent.")}
      </p>
    </Dialog>
  );
}
