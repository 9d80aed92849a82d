// The sign-in form: e-mail and password, the attempts warning and the
// rate-limit countdown, the errors by code, then Google and Apple.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { deviceLimitOf, errorCode, messageOr, retryDelay } from "../session/client";
import { deviceFields } from "../session/device";
import { useGuestConfig } from "../session/guestConfig";
import { login } from "../session/service";
import type { Session } from "../session/store";
import { PasswordField, TextField } from "./fields";
import { attemptWarning, deviceLimitKnown, formatCountdown, isEmail, type SignInError } from "./logic";
import { ProviderButtons, useOAuth } from "./oauth";

export function DeviceLimitText({ error }: { error: SignInError }) {
  const { t } = useTranslation("auth");
  return (
    <>
      {deviceLimitKnown(error) ? t("errors.deviceLimitCount", { count: error.deviceCount, limit: error.deviceLimit }) : t("errors.deviceLimit")}
      <br />
      {t("errors.deviceLimitHint")}
    </>
  );
}

export function LoginForm({
  email,
  onEmail,
  resetDone,
  onSignIn,
}: {
  email: string;
  onEmail: (e: string) => void;
  resetDone: boolean;
  onSignIn: (s: Session) => Promise<void>;
}) {
  const { t } = useTranslation("auth");
  const cfg = useGuestConfig();
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<SignInError | null>(null);
  const [failed, setFailed] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const finished = useRef(false);
  const present = useRef(true);
  useEffect(() => {
    present.current = true;
    return () => {
      present.current = false;
    };
  }, []);
  const oauth = useOAuth({
    googleClientId: typeof cfg.google_client_id === "string" ? cfg.google_client_id : "",
    appleClientId: typeof cfg.apple_client_id === "string" ? cfg.apple_client_id : "",
    busy,
    onSession: onSignIn,
    setError,
  });

  const limited = error?.code === "LOGIN_RATE_LIMITED";
  const remaining = limited && error.retryAt !== undefined ? Math.max(0, Math.ceil((error.retryAt - now) / 1000)) : 0;
  useEffect(() => {
    if (!limited) return;
    const h = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(h);
  }, [limited]);
  useEffect(() => {
    if (limited && remaining <= 0) setError(null);
  }, [limited, remaining]);
  const counting = limited && remaining > 0;
  const canSubmit = isEmail(email) && password.length >= 8 && !counting && !busy;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!canSubmit) return;
    setBusy(true);
    setError(null);
    try {
      const device = await deviceFields();
      const reply = await login(email, password, device);
      finished.current = true;
      await onSignIn(reply.data);
    } catch (err) {
      if (!present.current) return;
      finished.current = false;
      const code = errorCode(err);
      if (code === "INVALID_CREDENTIALS") setFailed((n) => n + 1);
      else if (code === "LOGIN_RATE_LIMITED" || code === "ACCOUNT_SUSPENDED" || code === "DEVICE_LIMIT_REACHED") setFailed(0);
      const delay = retryDelay(err);
      const at = Date.now();
      setNow(at);
      setError({
        code,
        message: messageOr(err, t("login.failed")),
        ...(code === "LOGIN_RATE_LIMITED" && delay !== undefined ? { retryAt: at + delay * 1000 } : {}),
        ...(code === "DEVICE_LIMIT_REACHED" ? (deviceLimitOf(err) ?? {}) : {}),
      });
      setBusy(false);
    }
  };

  const invalid = error?.code === "INVALID_CREDENTIALS";
  const warning = !counting ? attemptWarning(failed, cfg.login_max_attempts, cfg.login_rate_limit_window_seconds) : null;
  let above: React.ReactNode = null;
  if (error && !invalid && error.code !== "ACCOUNT_SUSPENDED") {
    if (limited) above = counting && <div className="auth-alert warn">{t("errors.rateLimited", { time: formatCountdown(remaining) })}</div>;
    else if (error.code === "DEVICE_LIMIT_REACHED")
      above = (
        <div className="auth-alert error">
          <DeviceLimitText error={error} />
        </div>
      );
    else above = <div className="auth-alert error">{error.message}</div>;
  }
  return (
    <form className="auth-form" onSubmit={submit} noValidate>
      {resetDone && !error && <div className="auth-banner">{t("login.resetDone")}</div>}
      {error?.code === "ACCOUNT_SUSPENDED" && <div className="auth-alert error">{t("errors.suspended")}</div>}
      <TextField
        label={t("fields.email")}
        value={email}
        autoFocus
        autoComplete="email"
        error={invalid}
        onChange={(v) => {
          onEmail(v);
          setFailed(0);
          if (invalid) setError(null);
        }}
      />
      <PasswordField
        label={t("fields.password")}
        value={password}
        error={invalid}
        hint={invalid ? t("errors.invalidCredentials") : undefined}
        hintError
        onChange={(v) => {
          setPassword(v);
          if (invalid) setError(null);
        }}
      />
      {warning && <div className="auth-alert warn">{t(warning.key, warning.vars)}</div>}
      {above}
      <button type="submit" className="auth-submit" disabled={!canSubmit}>
        {busy ? (
          <>
            <span className="auth-spinner" aria-hidden />
            {t("login.submitting")}
          </>
        ) : (
          t("login.submit")
        )}
      </button>
      <ProviderButtons oauth={oauth} busy={busy} />
    </form>
  );
}
