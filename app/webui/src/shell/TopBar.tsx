import { useTranslation } from "react-i18next";
import { useDevMode } from "../i18n/devMode";
import { LanguageSwitcher } from "../i18n/LanguageSwitcher";
import { useAppState } from "../state/appState";
import { connectToggle, pushIndicator, useSlot } from "./registry";
import type { Theme } from "./storage";

const PowerIcon = () => (
  <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.4" strokeLinecap="round" aria-hidden>
    <path d="M12 3v9" />
    <path d="M6.3 6.8a8 8 0 1 0 11.4 0" />
  </svg>
);

export function ThemeSwitch({ theme, onFlip }: { theme: Theme; onFlip: () => void }) {
  const { t } = useTranslation("shell");
  const title = theme === "dark" ? t("topbar.switchToLight") : t("topbar.switchToDark");
  return (
    <button className={`theme-switch ${theme}`} role="switch" aria-checked={theme === "light"} title={title} aria-label={title} onClick={onFlip}>
      <span className="knob" />
    </button>
  );
}

export function TopBar({ theme, onFlipTheme }: { theme: Theme; onFlipTheme: () => void }) {
  const { t } = useTranslation("shell");
  const { state } = useAppState();
  const dev = useDevMode();
  const Push = useSlot(pushIndicator);
  const toggle = useSlot(connectToggle);
  const busy = state.connecting;
  return (
    <header className="topbar" data-drag-region>
      <h1 className="topbar-title">{t(`nav.${state.route}`)}</h1>
      <div className="spacer" />
      {dev && Push && <Push />}
      <LanguageSwitcher size="sm" look="ghost" />
      <ThemeSwitch theme={theme} onFlip={onFlipTheme} />
      <button
        className={`connect-btn${state.connected ? "" : " accent"}`}
        disabled={busy || !toggle}
        onClick={() => toggle?.run()}
      >
        {busy ? (
          <>
            <span className="spin" aria-hidden />
            {state.connected ? t("topbar.disconnecting") : t("topbar.connecting")}
          </>
        ) : state.connected ? (
          t("topbar.disconnect")
        ) : (
          <>
            <PowerIcon /> {t("topbar.connect")}
          </>
        )}
      </button>
    </header>
  );
}
