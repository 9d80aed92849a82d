import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { parseNotes } from "./notes";

export function Changelog({ version, body, onClose, onUpdate }: { version: string; body: string; onClose(): void; onUpdate(): void }) {
  const { t } = useTranslation("notices");
  const groups = parseNotes(body);
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose]);
  return (
    <div className="modal-backdrop" data-testid="changelog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="changelog" role="dialog" aria-modal="true" aria-label={t("update.changelog.title", { version })}>
        <header className="changelog-head">
          <h2>{t("update.changelog.title", { version })}</h2>
          <button className="update-close" aria-label={t("update.changelog.close")} onClick={onClose}>
            ×
          </button>
        </header>
        <div className="changelog-body">
          {groups.length === 0 ? (
            <p className="changelog-empty">{t("update.changelog.empty")}</p>
          ) : (
            groups.map((g, i) => (
              <section key={i} className="changelog-group">
                <h3 style={{ color: g.color }}>{g.title}</h3>
                <ul>
                  {g.entries.map((e, j) => (
                    <li key={j}>
                      {e.scope && <code className="changelog-scope">{e.scope}</code>}
                      {e.text}
                    </li>
                  ))}
                </ul>
              </section>
            ))
          )}
        </div>
        <footer className="changelog-foot">
          <span className="changelog-hint">{t("update.changelog.hint")}</span>
          <button className="btn" onClick={onClose}>
            {t("update.changelog.later")}
          </button>
          <button className="btn btn-primary" onClick={onUpdate}>
            {t("update.changelog.updateNow")}
          </button>
        </footer>
      </div>
    </div>
  );
}
