// Password recovery.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { messageOr, serviceOrigin } from "../session/client";
import { useGuestConfig } from "../session/guestConfig";
import { forget, sendEmailVerify } from "../session/service";
import { CodeField, PasswordField, TextField } from "./fields";
import { isEmail } from "./logic";
import { getVerificationToken, TurnstileCancelled, verificationSettings } from "./verification";

export function ForgotForm({ initialEmail, onDone }: { initialEmail: string; onDone: (email: string) => void }) {
  const { t } = useTranslation("auth");
  const cfg = useGuestConfig();
  const [email, setEmail] = useState(initialEmail);
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const present = useRef(true);
  useEffect(() => {
    present.current = true;
    return () => {
      present.current = false;
    };
  }, []);
  const valid = isEmail(email);
  const canSubmit = valid && code.length === 6 && password.length >= 8 && password === confirm && !busy;

  const sendCode = async () => {
    setSendError(null);
    try {
      const captcha = await getVerificationToken({ ...verificationSettings(cfg, serviceOrigin()), label: t("verify.label"), subtitle: t("verify.subtitle") });
      await sendEmailVerify(email, captcha);
    } catch (e) {
      if (!(e instanceof TurnstileCancelled) && present.current) setSendError(messageOr(e, t("register.sendFailed")));
      throw e;
    }
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!canSubmit) return;
    setBusy(true);
    setError(null);
    try {
      await forget(email, password, code);
      if (present.current) onDone(email);
    } catch (err) {
      if (!present.current) return;
      setError(messageOr(err, t("forgot.failed")));
      setBusy(false);
    }
  };

  return (
    <form className="auth-form" onSubmit={submit} noValidate>
      <TextField label={t("forgot.email")} value={email} autoFocus autoComplete="email" onChange={setEmail} />
      <CodeField
        label={t("register.code")}
        value={code}
        disabled={!valid}
        hint={valid ? t("register.codeWillSend", { email }) : t("forgot.enterEmailFirst")}
        onSend={sendCode}
        onChange={setCode}
      />
      {sendError && <div className="auth-alert error">{sendError}</div>}
      <PasswordField
        label={t("forgot.newPassword")}
        value={password}
        hint={password.length > 0 && password.length < 8 ? t("register.passwordShort") : undefined}
        hintError
        onChange={setPassword}
      />
      <PasswordField
        label={t("forgot.confirm")}
        value={confirm}
        hint={confirm !== "" && confirm !== password ? t("forgot.mismatch") : undefined}
        hintError
        onChange={setConfirm}
      />
      <button type="submit" className="auth-submit" disabled={!canSubmit}>
        {busy ? t("forgot.submitting") : t("forgot.submit")}
      </button>
      {error && <div className="auth-alert error">{error}</div>}
    </form>
  );
}
