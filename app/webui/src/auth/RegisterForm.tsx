// The sign-up form.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { LegalDialog, type LegalDoc } from "../legal/LegalDialog";
import { errorCode, messageOr, serviceOrigin } from "../session/client";
import { deviceFields } from "../session/device";
import { useGuestConfig } from "../session/guestConfig";
import { checkEmail, register, sendEmailVerify } from "../session/service";
import type { Session } from "../session/store";
import { CodeField, PasswordField, SuffixField, TextField } from "./fields";
import { isEmail, type SignInError } from "./logic";
import { getVerificationToken, TurnstileCancelled, verificationSettings } from "./verification";

const LABEL = "verify.label";
const SUB = "verify.subtitle";

export function RegisterForm({ onSignIn, onSignInInstead }: { onSignIn: (s: Session) => Promise<void>; onSignInInstead: (email: string) => void }) {
  const { t } = useTranslation("auth");
  const cfg = useGuestConfig();
  const suffixes = Array.isArray(cfg.email_whitelist_suffix) ? cfg.email_whitelist_suffix.filter((s) => typeof s === "string" && s) : [];
  const [plain, setPlain] = useState("");
  const [local, setLocal] = useState("");
  const [suffixPick, setSuffix] = useState(suffixes[0] ?? "");
  const suffix = suffixes.includes(suffixPick) ? suffixPick : (suffixes[0] ?? "");
  const email = suffixes.length ? (local ? `${local}@${suffix}` : "") : plain.trim();
  const valid = suffixes.length ? local !== "" : isEmail(email);
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [invite, setInvite] = useState("");
  const [agreed, setAgreed] = useState(false);
  const [taken, setTaken] = useState(false);
  const [error, setError] = useState<SignInError | null>(null);
  const [busy, setBusy] = useState(false);
  const [legal, setLegal] = useState<LegalDoc | null>(null);
  const lastChecked = useRef<string | null>(null);
  const check = useRef<AbortController | null>(null);
  const edits = useRef(0);
  const present = useRef(true);
  useEffect(() => {
    present.current = true;
    return () => {
      present.current = false;
      check.current?.abort();
    };
  }, []);

  const verify = verificationSettings(cfg, serviceOrigin());
  const needCode = !!cfg.is_email_verify;
  const needInvite = !!cfg.is_invite_force;
  const needAgreement = !!cfg.is_agreement_enable;

  const emailEdited = () => {
    edits.current++;
    setTaken(false);
    lastChecked.current = null;
    check.current?.abort();
    setError((e) => (e && (e.code === "EMAIL_EXISTS" || e.code === "EMAIL_SUFFIX_NOT_ALLOWED") ? null : e));
  };

  // Whether the address is registered; a failed check counts as not taken.
  const isTaken = async (addr: string): Promise<boolean> => {
    check.current?.abort();
    const c = new AbortController();
    check.current = c;
    try {
      return (await checkEmail(addr, c.signal)).data === true;
    } catch {
      return false;
    }
  };

  const onBlur = async () => {
    if (!valid || email === lastChecked.current) return;
    lastChecked.current = email;
    const at = edits.current;
    const addr = email;
    const r = await isTaken(addr);
    if (present.current && at === edits.current && r) setTaken(true);
  };

  const token = () => getVerificationToken({ ...verify, label: t(LABEL), subtitle: t(SUB) });

  const sendCode = async () => {
    if (!valid) throw new Error("no address");
    setError(null);
    const addr = email;
    const at = edits.current;
    const r = await isTaken(addr);
    if (at !== edits.current) throw new Error("address changed");
    if (r) {
      setTaken(true);
      throw new Error("taken");
    }
    try {
      const captcha = await token();
      await sendEmailVerify(addr, captcha);
    } catch (e) {
      if (!(e instanceof TurnstileCancelled) && present.current) setError({ code: errorCode(e), message: messageOr(e, t("register.sendFailed")) });
      throw e;
    }
  };

  const takenShown = valid && (taken || error?.code === "EMAIL_EXISTS");
  const canSubmit =
    valid &&
    !taken &&
    error?.code !== "REGISTRATION_CLOSED" &&
    (!needCode || code.length === 6) &&
    password.length >= 8 &&
    password === confirm &&
    (!needAgreement || agreed) &&
    (!needInvite || invite.trim() !== "") &&
    !busy;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!canSubmit) return;
    setBusy(true);
    setError(null);
    try {
      const captcha = await token();
      const device = await deviceFields();
      const inv = invite.trim();
      const reply = await register({ email, password, email_code: needCode ? code : "", ...(inv ? { invite_code: inv } : {}), captcha_data: captcha }, device);
      await onSignIn(reply.data);
    } catch (err) {
      if (!present.current) return;
      if (!(err instanceof TurnstileCancelled)) {
        const c = errorCode(err);
        setError({ code: c, message: messageOr(err, t("register.failed")) });
        if (c === "EMAIL_EXISTS") setTaken(true);
      }
      setBusy(false);
    }
  };

  const emailHint = takenShown ? undefined : error?.code === "EMAIL_SUFFIX_NOT_ALLOWED" ? t("register.suffixNotAllowed") : undefined;
  const codeHint =
    error?.code === "EMAIL_CODE_INVALID"
      ? t("register.codeInvalid")
      : error?.code === "EMAIL_CODE_REQUIRED"
        ? t("register.codeRequired")
        : valid
          ? code.length >= 6
            ? t("register.codeEntered")
            : t("register.codeWillSend", { email })
          : t("register.enterEmailFirst");
  const inviteHint = error?.code === "INVITE_INVALID" ? t("register.inviteInvalid") : error?.code === "INVITE_REQUIRED" ? t("register.inviteRequired") : undefined;
  const placed = ["EMAIL_EXISTS", "EMAIL_SUFFIX_NOT_ALLOWED", "EMAIL_CODE_INVALID", "EMAIL_CODE_REQUIRED", "INVITE_INVALID", "INVITE_REQUIRED"];
  const other = error && !placed.includes(error.code ?? "") ? (error.code === "REGISTRATION_CLOSED" ? t("register.closed") : error.message) : null;

  return (
    <form className="auth-form" onSubmit={submit} noValidate>
      {suffixes.length ? (
        <SuffixField
          local={local}
          onLocal={(v) => {
            setLocal(v);
            emailEdited();
          }}
          suffixes={suffixes}
          suffix={suffix}
          onSuffix={(s) => {
            setSuffix(s);
            emailEdited();
          }}
          onBlur={onBlur}
          error={takenShown || error?.code === "EMAIL_SUFFIX_NOT_ALLOWED"}
          hint={emailHint}
        />
      ) : (
        <TextField
          label={t("fields.email")}
          value={plain}
          autoFocus
          autoComplete="email"
          error={takenShown || error?.code === "EMAIL_SUFFIX_NOT_ALLOWED"}
          hint={emailHint}
          hintError
          onChange={(v) => {
            setPlain(v);
            emailEdited();
          }}
          onBlur={onBlur}
        />
      )}
      {takenShown && (
        <div className="auth-alert error">
          {t("register.taken", { email })}{" "}
          <button type="button" className="auth-link" onClick={() => onSignInInstead(email)}>
            {t("register.signInInstead")}
          </button>
        </div>
      )}
      {needCode && (
        <CodeField
          label={t("register.code")}
          value={code}
          disabled={!valid}
          hint={codeHint}
          hintError={error?.code === "EMAIL_CODE_INVALID" || error?.code === "EMAIL_CODE_REQUIRED"}
          cooldownKey={valid ? `veltrane.codeCountdown.${email}` : undefined}
          onSend={sendCode}
          onChange={(v) => {
            setCode(v);
            setError((e) => (e && (e.code === "EMAIL_CODE_INVALID" || e.code === "EMAIL_CODE_REQUIRED") ? null : e));
          }}
        />
      )}
      <div className="auth-row">
        <PasswordField
          label={t("fields.password")}
          value={password}
          hint={password.length > 0 && password.length < 8 ? t("register.passwordShort") : undefined}
          hintError
          onChange={setPassword}
        />
        <PasswordField
          label={t("register.confirm")}
          value={confirm}
          hint={confirm !== "" && confirm !== password ? t("register.mismatch") : undefined}
          hintError
          onChange={setConfirm}
        />
      </div>
      <TextField
        label={needInvite ? t("register.inviteRequiredLabel") : t("register.inviteOptional")}
        value={invite}
        placeholder={t("register.invitePlaceholder")}
        hint={inviteHint}
        hintError
        error={!!inviteHint}
        onChange={(v) => {
          setInvite(v);
          setError((e) => (e && (e.code === "INVITE_INVALID" || e.code === "INVITE_REQUIRED") ? null : e));
        }}
      />
      {needAgreement && (
        <label className="auth-agree">
          <input type="checkbox" checked={agreed} onChange={(e) => setAgreed(e.target.checked)} />
          {t("register.agree")}{" "}
          <button type="button" className="auth-link" onClick={() => setLegal("terms")}>
            {t("register.terms")}
          </button>{" "}
          {t("register.and")}{" "}
          <button type="button" className="auth-link" onClick={() => setLegal("privacy")}>
            {t("register.privacy")}
          </button>
        </label>
      )}
      {other && <div className="auth-alert error">{other}</div>}
      <button type="submit" className="auth-submit" disabled={!canSubmit}>
        {busy ? t("register.submitting") : t("register.submit")}
      </button>
      {legal && <LegalDialog doc={legal} onClose={() => setLegal(null)} />}
    </form>
  );
}
