// The kit's small controls: buttons, fields, switches, choices and static marks.

import {
  useEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type TextareaHTMLAttributes,
} from "react";
import { engineBadge } from "../i18n/format";
import { localized } from "../i18n/lang";
import { copyText } from "../state/links";
import { Icon, type IconName } from "./Icon";

type ButtonVariant = "primary" | "secondary" | "ghost" | "danger" | "danger-text" | "link";

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> {
  variant?: ButtonVariant;
  size?: "md" | "sm";
  icon?: IconName;
  block?: boolean;
  busy?: boolean;
  busyLabel?: string;
  primary?: boolean;
  type?: "button" | "submit";
}

export function Button({ variant = "primary", size = "md", icon, block, busy, busyLabel, children, disabled, type = "button", primary, ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      className={rest.className ? `sui-btn ${rest.className}` : "sui-btn"}
      data-variant={variant === "primary" ? undefined : variant}
      data-size={size === "sm" ? "sm" : undefined}
      data-block={block ? "" : undefined}
      data-primary={primary ? "" : undefined}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
    >
      {busy ? <Spinner /> : icon ? <Icon name={icon} size={14} /> : null}
      {busy && busyLabel ? busyLabel : children}
    </button>
  );
}

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> {
  icon: IconName;
  label: string;
  size?: "md" | "sm";
  round?: boolean;
  count?: number;
  dot?: boolean;
  pressed?: boolean;
}

export function countBadge(count: number): string {
  return count > 99 ? "99+" : String(count);
}

export function IconButton({ icon, label, size = "md", round, count, dot, pressed, className, ...rest }: IconButtonProps) {
  return (
    <button
      {...rest}
      type="button"
      className={className ? `sui-iconbtn ${className}` : "sui-iconbtn"}
      aria-label={label}
      title={rest.title ?? label}
      data-size={size === "sm" ? "sm" : undefined}
      data-round={round ? "" : undefined}
      aria-pressed={pressed}
    >
      <Icon name={icon} size={size === "sm" ? 14 : 16} />
      {count ? <span className="sui-count">{countBadge(count)}</span> : dot ? <span className="sui-badge-dot" /> : null}
    </button>
  );
}

const NO_ASSIST = { autoComplete: "off", autoCapitalize: "off", autoCorrect: "off", spellCheck: false } as const;

export interface TextInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "onChange"> {
  value: string;
  onChange: (value: string) => void;
  onEnter?: () => void;
  invalid?: boolean;
  mono?: boolean;
  assist?: boolean;
}

export function TextInput({ value, onChange, onEnter, invalid, mono, assist, className, onKeyDown, ...rest }: TextInputProps) {
  const classes = ["sui-input", mono ? "sui-mono" : "", className ?? ""].filter(Boolean).join(" ");
  return (
    <input
      {...(assist ? {} : NO_ASSIST)}
      {...rest}
      className={classes}
      value={value}
      aria-invalid={invalid || undefined}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => {
        onKeyDown?.(e);
        if (e.key === "Enter" && !e.nativeEvent.isComposing && onEnter && !e.defaultPrevented) onEnter();
      }}
    />
  );
}

/** A secret being edited: the saved value kept, cleared on save, or replaced by a new text. */
export type SecretState = { kind: "unchanged" } | { kind: "cleared" } | { kind: "new"; text: string };

/** What is sent for a secret: nothing when unchanged, an empty text when cleared, else the text. */
export function secretToSend(state: SecretState): string | undefined {
  if (state.kind === "unchanged") return undefined;
  return state.kind === "cleared" ? "" : state.text;
}

export interface SecretFieldProps {
  saved: boolean;
  state: SecretState;
  onChange: (state: SecretState) => void;
  placeholder?: string;
}

export function SecretField({ saved, state, onChange, placeholder }: SecretFieldProps) {
  if (state.kind === "cleared")
    return (
      <div className="sui-secret" data-state="cleared">
        <span className="sui-secret-note">{localized("保存后清除", "Cleared on save")}</span>
        <Button variant="link" size="sm" title={localized("保留已保存的值", "Keep the saved value")} onClick={() => onChange({ kind: "unchanged" })}>
          {localized("撤销", "Undo")}
        </Button>
      </div>
    );
  const shown = saved ? localized("已保存", "Saved") : (placeholder ?? localized("未设置", "Not set"));
  return (
    <div className="sui-secret">
      <input
        {...NO_ASSIST}
        className="sui-input"
        type="password"
        value={state.kind === "new" ? state.text : ""}
        placeholder={shown}
        onChange={(e) => onChange(e.target.value === "" ? { kind: "unchanged" } : { kind: "new", text: e.target.value })}
      />
      {saved && state.kind === "unchanged" ? (
        <Button variant="link" size="sm" title={localized("清除已保存的值", "Clear the saved value")} onClick={() => onChange({ kind: "cleared" })}>
          {localized("清除", "Clear")}
        </Button>
      ) : null}
    </div>
  );
}

export interface TextAreaProps extends Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, "onChange"> {
  value: string;
  onChange: (value: string) => void;
  mono?: boolean;
}

export function TextArea({ value, onChange, mono = true, rows = 4, className, ...rest }: TextAreaProps) {
  return (
    <textarea
      spellCheck={false}
      {...rest}
      rows={rows}
      className={["sui-input", mono ? "sui-mono" : "", className ?? ""].filter(Boolean).join(" ")}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

export function Switch({ checked, onChange, label, disabled }: { checked: boolean; onChange: (v: boolean) => void; label?: string; disabled?: boolean }) {
  return (
    <button type="button" role="switch" className="sui-toggle" aria-checked={checked} aria-label={label} disabled={disabled} onClick={() => onChange(!checked)}>
      <span className="sui-toggle-knob" />
    </button>
  );
}

export interface SegOption<T extends string> {
  value: T;
  label: ReactNode;
  disabled?: boolean;
  title?: string;
}

export function Segmented<T extends string>({ value, options, onChange, label }: { value: T; options: SegOption<T>[]; onChange: (v: T) => void; label?: string }) {
  return (
    <div className="sui-seg" role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          disabled={o.disabled}
          title={o.title}
          data-value={o.value}
          onClick={() => {
            if (o.value !== value) onChange(o.value);
          }}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Alert({ tone = "info", children }: { tone?: "info" | "warning" | "negative"; children: ReactNode }) {
  return (
    <div className="sui-alert" data-tone={tone === "info" ? undefined : tone} role={tone === "negative" ? "alert" : undefined}>
      <Icon name={tone === "info" ? "info" : "warn"} />
      <div>{children}</div>
    </div>
  );
}

export function Pill({ tone, children }: { tone?: "positive" | "warning" | "negative" | "brand"; children: ReactNode }) {
  return (
    <span className="sui-pill" data-tone={tone}>
      <span className="sui-pill-dot" />
      {children}
    </span>
  );
}

export function Chip({ scope, title, children }: { scope?: string; title?: string; children: ReactNode }) {
  return (
    <span className="sui-chip" data-scope={scope} title={title}>
      {children}
    </span>
  );
}

export function Dot({ tone }: { tone?: "on" | "warn" | "bad" | "busy" }) {
  return <span className="sui-dot" data-tone={tone} />;
}

export function Kbd({ children }: { children: ReactNode }) {
  return <kbd className="sui-kbd">{children}</kbd>;
}

export function Spinner({ loading }: { loading?: boolean }) {
  const label = loading ? localized("加载中", "Loading") : localized("进行中", "In progress");
  return <span className="sui-spinner" role="status" aria-label={label} />;
}

export function Loading({ text }: { text?: string }) {
  return (
    <div className="sui-loading">
      <Spinner loading />
      {text ?? localized("载入中…", "Loading…")}
    </div>
  );
}

export function avatarLetter(name: string | null | undefined): string {
  const first = (name ?? "").trim().charAt(0);
  return first ? first.toUpperCase() : "?";
}

export function Avatar({ name, size = 24 }: { name?: string | null; size?: number }) {
  return (
    <span className="sui-avatar" style={{ width: size, height: size, fontSize: size * 0.42 }} aria-hidden>
      {avatarLetter(name)}
    </span>
  );
}

export function EnvTag({ name, protected: isProtected }: { name: string; protected?: boolean }) {
  return (
    <span className={isProtected ? "env-tag prot" : "env-tag"}>
      {isProtected ? <Icon name="lock" size={11} /> : null}
      {name}
    </span>
  );
}

export function EngineBadge({ kind }: { kind: string }) {
  return (
    <span className="engine-badge" data-kind={kind}>
      {engineBadge(kind)}
    </span>
  );
}

export const COPIED_MS = 1400;

export function CopyButton({ text, label, size = "sm" }: { text: string; label?: string; size?: "sm" | "md" }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <Button
      variant="secondary"
      size={size}
      icon={copied ? "check" : "copy"}
      onClick={async () => {
        await copyText(text);
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      }}
    >
      {copied ? localized("已复制", "Copied") : (label ?? localized("复制", "Copy"))}
    </Button>
  );
}

export const CONFIRM_ARM_MS = 3500;

export function ConfirmButton({ label, confirmLabel, onConfirm, busy, variant = "secondary", size = "sm" }: { label: string; confirmLabel: string; onConfirm: () => void; busy?: boolean; variant?: ButtonVariant; size?: "sm" | "md" }) {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <Button
      variant={armed ? "danger" : variant}
      size={size}
      busy={busy}
      onClick={() => {
        clearTimeout(timer.current);
        if (armed) {
          setArmed(false);
          onConfirm();
          return;
        }
        setArmed(true);
        timer.current = setTimeout(() => setArmed(false), CONFIRM_ARM_MS);
      }}
    >
      {armed ? confirmLabel : label}
    </Button>
  );
}

export function Field({ label, error, children, hint }: { label?: ReactNode; error?: string | null; hint?: ReactNode; children: ReactNode }) {
  return (
    <label className="sui-field">
      {label ? <span className="sui-field-label">{label}</span> : null}
      {children}
      {hint ? <span className="sui-field-hint">{hint}</span> : null}
      {error ? <span className="sui-error">{error}</span> : null}
    </label>
  );
}
