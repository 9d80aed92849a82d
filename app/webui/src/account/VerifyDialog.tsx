// "Verify it's you" before a device removal the service wants confirmed.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { CodeField, PasswordField } from "../auth/fields";
import { useToast } from "../feedback/toast";
import { humanizeError } from "../i18n/errors";
import { errorCode } from "../session/client";
import { removeDevice, sendRemovalCode } from "../session/service";

export interface VerifyRequest {
  deviceUuid: string;
  method: "password" | "email_code";
  label: string;
}

export function VerifyDialog({ req, onRemoved, onClose }: { req: VerifyRequest; onRemoved: (uuid: string) => void; onClose: () => void }) {
  const { t } = useTranslation("account");
  const toast = useToast();
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const [fieldError, setFieldError] = useState<string | null>(null);
  const busyRef = useRef(false);
  const canSubmit = !busy && value.trim() !== "";

  const cancel = () => {
    if (!busyRef.current) onClose();
  };
  const submit = async () => {
    if (!canSubmit) return;
    busyRef.current = true;
    setBusy(true);
    setFieldError(null);
    try {
      await removeDevice(req.deviceUuid, req.method === "password" ? { password: value } : { email_code: value });
      onRemoved(req.deviceUuid);
      toast.success(t("devices.removed"));
      onClose();
    } catch (e) {
      const code = errorCode(e);
      if (code === "DEVICE_DELETE_PASSWORD_INVALID") setFieldError(t("verify.wrongPassword"));
      else if (code === "DEVICE_DELETE_CODE_INVALID") setFieldError(t("verify.wrongCode"));
      else {
        toast.error(t("devices.removeFailed"), humanizeError("account.kickDevice", e));
        onClose();
      }
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };
  const latest = useRef({ submit, cancel });
  latest.current = { submit, cancel };
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Enter") {
        e.preventDefault();
        void latest.current.submit();
      } else if (e.key === "Escape") latest.current.cancel();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  const send = async () => {
    try {
      await sendRemovalCode();
    } catch (e) {
      toast.error(t("verify.sendFailed"), humanizeError("account.sendVerifyCode", e));
      throw e;
    }
  };

  return (
    <div className="modal-veil" onClick={(e) => e.target === e.currentTarget && cancel()}>
      <div className="verify-dialog" role="dialog" aria-modal="true" aria-label={t("verify.title")} style={{ width: 420 }}>
        <h2>
          <span className="shield" aria-hidden>
            ⛨
          </span>
          {t("verify.title")}
        </h2>
        <p>{req.method === "password" ? t("verify.messagePassword") : t("verify.messageCode")}</p>
        <div className="verify-label mono">{req.label}</div>
        {req.method === "password" ? (
          <PasswordField label={t("verify.password")} value={value} onChange={setValue} autoFocus hint={fieldError ?? undefined} hintError error={!!fieldError} />
        ) : (
          <CodeField label={t("verify.code")} value={value} onChange={setValue} cooldownKey="device-delete-verify" onSend={send} hint={fieldError ?? undefined} hintError error={!!fieldError} />
        )}
        <p className="verify-hint">{t("verify.hint")}</p>
        <div className="verify-actions">
          <button type="button" onClick={cancel}>
            {t("verify.cancel")}
          </button>
          <button type="button" className="primary" disabled={!canSubmit} onClick={() => void submit()}>
            {busy ? t("verify.submitting") : t("verify.submit")}
          </button>
        </div>
      </div>
    </div>
  );
}
