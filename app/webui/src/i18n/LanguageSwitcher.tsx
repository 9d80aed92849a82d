import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { LANGUAGES, currentLanguage, setLanguage } from "./index";

export function LanguageSwitcher({ size = "sm", look = "ghost" }: { size?: "sm" | "md"; look?: "ghost" | "surface" }) {
  const { t, i18n } = useTranslation("common");
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  void i18n.language; // re-render on change
  const current = LANGUAGES.find((l) => l.code === currentLanguage())!;

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  return (
    <div className={`lang-switch lang-${size} lang-${look}`} ref={root}>
      <button
        className="lang-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={t("language.choose")}
        onClick={() => setOpen((o) => !o)}
      >
        <img className="lang-flag" src={current.flag} alt="" />
        <span>{current.label}</span>
        <span className="chevron" aria-hidden>
          ▾
        </span>
      </button>
      {open && (
        <ul className="lang-list" role="listbox">
          {LANGUAGES.map((l) => (
            <li
              key={l.code}
              role="option"
              aria-selected={l.code === current.code}
              data-lang={l.code}
              onClick={() => {
                setLanguage(l.code);
                setOpen(false);
              }}
            >
              <img className="lang-flag" src={l.flag} alt="" />
              <span>{l.label}</span>
              {l.code === current.code && <span aria-hidden>✓</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
