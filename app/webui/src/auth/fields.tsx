// The field controls of the sign-in screens.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

interface FieldProps {
  label: string;
  hint?: ReactNode;
  hintError?: boolean;
  error?: boolean;
  icon?: ReactNode;
  value: string;
  onChange: (v: string) => void;
  onBlur?: () => void;
  type?: string;
  placeholder?: string;
  autoFocus?: boolean;
  disabled?: boolean;
  right?: ReactNode;
  name?: string;
  autoComplete?: string;
}

export function TextField(p: FieldProps) {
  const id = useId();
  return (
    <div className={`auth-field${p.error ? " error" : ""}`}>
      <div className="auth-field-head">
        <label htmlFor={id}>{p.label}</label>
        {p.hint && <span className={`auth-field-hint${p.hintError ? " error" : ""}`}>{p.hint}</span>}
      </div>
      <div className="auth-field-box">
        {p.icon && <span className="auth-field-icon">{p.icon}</span>}
        <input
          id={id}
          name={p.name}
          type={p.type ?? "text"}
          value={p.value}
          placeholder={p.placeholder}
          autoFocus={p.autoFocus}
          disabled={p.disabled}
          autoComplete={p.autoComplete}
          aria-invalid={p.error || undefined}
          onChange={(e) => p.onChange(e.target.value)}
          onBlur={p.onBlur}
        />
        {p.right}
      </div>
    </div>
  );
}

export function PasswordField(p: Omit<FieldProps, "type" | "placeholder" | "right">) {
  const { t } = useTranslation("auth");
  const [shown, setShown] = useState(false);
  return (
    <TextField
      {...p}
      type={shown ? "text" : "password"}
      placeholder={shown ? "password" : "••••••••••••"}
      right={
        <button type="button" className="auth-eye" aria-label={t(shown ? "fields.hidePassword" : "fields.showPassword")} onClick={() => setShown((s) => !s)}>
          {shown ? "◉" : "◎"}
        </button>
      }
    />
  );
}

export const COOLDOWN_MS = 60000;

function readCooldown(key: string | undefined): number {
  if (!key) return 0;
  try {
    const raw = sessionStorage.getItem(key);
    if (raw === null) return 0;
    const end = Number(raw);
    if (Number.isFinite(end) && end > Date.now()) return end;
    sessionStorage.removeItem(key);
  } catch {
    // No session storage: the cooldown lives in memory only.
  }
  return 0;
}

// The send button of a code field with its 60 s cooldown, which survives a
// reload when the field has a cooldown key.
export function CodeSender({ cooldownKey, onSend, disabled }: { cooldownKey?: string; onSend?: () => Promise<void>; disabled?: boolean }) {
  const { t } = useTranslation("auth");
  const [end, setEnd] = useState(() => readCooldown(cooldownKey));
  const [now, setNow] = useState(() => Date.now());
  const [sending, setSending] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    setEnd(readCooldown(cooldownKey));
    setNow(Date.now());
  }, [cooldownKey]);
  const counting = end > now;
  useEffect(() => {
    if (!counting) return;
    const h = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(h);
  }, [counting]);
  const start = () => {
    const e = Date.now() + COOLDOWN_MS;
    try {
      if (cooldownKey) sessionStorage.setItem(cooldownKey, String(e));
    } catch {
      // Kept in memory.
    }
    setEnd(e);
    setNow(Date.now());
  };
  const click = async () => {
    if (!onSend) return start();
    setSending(true);
    try {
      await onSend();
      if (alive.current) start();
    } catch {
      // The form shows its own error.
    } finally {
      if (alive.current) setSending(false);
    }
  };
  const text = counting ? t("code.resendIn", { sec: Math.ceil((end - now) / 1000) }) : sending ? t("code.sending") : t("code.send");
  return (
    <button type="button" className="auth-code-send" disabled={counting || sending || disabled} onClick={click}>
      {text}
    </button>
  );
}

export function CodeField(p: Omit<FieldProps, "placeholder" | "right"> & { cooldownKey?: string; onSend?: () => Promise<void> }) {
  const { t } = useTranslation("auth");
  const { cooldownKey, onSend, ...rest } = p;
  return (
    <TextField
      {...rest}
      placeholder={t("code.placeholder")}
      autoComplete="one-time-code"
      right={<CodeSender cooldownKey={cooldownKey} onSend={onSend} disabled={p.disabled} />}
    />
  );
}

// The local part of an address with a choice of allowed suffixes.
export function SuffixField({
  local,
  onLocal,
  suffixes,
  suffix,
  onSuffix,
  onBlur,
  error,
  hint,
}: {
  local: string;
  onLocal: (v: string) => void;
  suffixes: string[];
  suffix: string;
  onSuffix: (s: string) => void;
  onBlur?: () => void;
  error?: boolean;
  hint?: ReactNode;
}) {
  const { t } = useTranslation("auth");
  const id = useId();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const click = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", click);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", click);
      document.removeEventListener("keydown", key);
    };
  }, [open]);
  return (
    <div className={`auth-field${error ? " error" : ""}`} ref={box}>
      <div className="auth-field-head">
        <label htmlFor={id}>{t("fields.email")}</label>
        <span className={`auth-field-hint${error ? " error" : ""}`}>{hint ?? t("register.suffixHint")}</span>
      </div>
      <div className="auth-field-box">
        <input id={id} value={local} placeholder={t("register.suffixPlaceholder")} onChange={(e) => onLocal(e.target.value.replace(/[@\s]/g, ""))} onBlur={onBlur} />
        <span className="auth-at">@</span>
        <button type="button" className="auth-suffix" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {suffix}
        </button>
        {open && (
          <ul role="listbox" className="auth-suffix-list">
            {suffixes.map((s) => (
              <li
                key={s}
                role="option"
                aria-selected={s === suffix}
                onClick={() => {
                  onSuffix(s);
                  setOpen(false);
                }}
              >
                {s === suffix ? "✓ " : ""}
                {s}
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
