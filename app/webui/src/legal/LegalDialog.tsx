// The terms of service or the privacy policy in a modal, fetched in the UI
// language (again when it changes).
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { messageOr } from "../session/client";
import { getLegal } from "../session/service";
import { LegalContent } from "./markup";

export type LegalDoc = "terms" | "privacy";
const BARS = [60, 90, 75, 88, 50];

export function LegalDialog({ doc, onClose }: { doc: LegalDoc; onClose: () => void }) {
  const { t, i18n } = useTranslation("legal");
  const lang = i18n.language === "en-US" ? "en-US" : "zh-CN";
  const [content, setContent] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let alive = true;
    setLoading(true);
    setError(null);
    getLegal(doc, lang)
      .then((r) => alive && setContent(typeof r.data?.content === "string" ? r.data.content : ""))
      .catch((e) => alive && setError(messageOr(e, t("loadFailed"))))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [doc, lang, t]);

  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", key);
    const prev = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      window.removeEventListener("keydown", key);
      document.body.style.overflow = prev;
    };
  }, [onClose]);

  const title = t(`${doc}.title`);
  return (
    <div className="legal-veil" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="legal-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <header>
          <div className="legal-kicker">
            <span className="legal-kicker-line" />
            {t(`${doc}.kicker`)}
          </div>
          <h2>{title}</h2>
          <button type="button" className="legal-close" aria-label={t("close")} onClick={onClose}>
            ×
          </button>
        </header>
        <div className="legal-body">
          {loading ? (
            BARS.map((w) => <div key={w} className="legal-bar" style={{ width: `${w}%` }} />)
          ) : error ? (
            <div className="legal-error" role="alert">
              {error}
            </div>
          ) : (
            <LegalContent content={content ?? ""} />
          )}
        </div>
        <footer>
          <span>{t("escHint")}</span>
          <button type="button" className="legal-done" onClick={onClose}>
            {t("done")}
          </button>
        </footer>
      </div>
    </div>
  );
}
