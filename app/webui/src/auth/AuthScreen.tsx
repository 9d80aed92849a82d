// The sign-in window: brand panel, the three flows on tabs, the session
// notice.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { useToast } from "../feedback/toast";
import { createTapCounter } from "../i18n/devMode";
import { LanguageSwitcher } from "../i18n/LanguageSwitcher";
import { appVersion } from "../ipc/commands";
import { useGuestConfig } from "../session/guestConfig";
import { WithFlags } from "../views/proxies/regions";
import { sessionStore, type Session } from "../session/store";
import { applyTheme, readTheme, THEME_KEY, writeLocal, type Theme } from "../shell/storage";
import { TitleBar } from "../window/TitleBar";
import "../session/session.css";
import { ForgotForm } from "./ForgotForm";
import { LoginForm } from "./LoginForm";
import { brandStats } from "./logic";
import { RegisterForm } from "./RegisterForm";

export type Flow = "login" | "register" | "forgot";
const FLOWS: Flow[] = ["login", "register", "forgot"];

function BrandPanel({ flow }: { flow: Flow }) {
  const { t } = useTranslation("auth");
  const { t: tc } = useTranslation("common");
  const cfg = useGuestConfig();
  const toast = useToast();
  const tap = useRef(createTapCounter());
  const [stats] = useState(() => brandStats(cfg));
  return (
    <section className="auth-brand">
      <div className="auth-brand-head">
        <button type="button" className="auth-logo" onClick={() => tap.current() && toast.success(tc("devMode.enabled"))} aria-label="TAMRIX">
          <img className="logo-mark" src="/logo-mark-lime.png" alt="" />
        </button>
        <span className="brand-name">TAMRIX</span>
      </div>
      <div className="auth-orb" aria-hidden>
        <span className="auth-orb-ticks" />
        {stats.regionChips.slice(0, 3).map((c, i) => (
          <span key={`${c.name}-${i}`} className={`auth-chip chip-${i}`}>
            <span className={`auth-chip-dot${i === 1 ? " cyan" : ""}`} />
            {c.flag ? <WithFlags text={`${c.flag} ${c.name}`} /> : c.name}
          </span>
        ))}
      </div>
      <div className="auth-brand-kicker">{t(`flows.${flow}.brandKicker`)}</div>
      <h2 className="auth-brand-title">{t(`flows.${flow}.brandTitle`)}</h2>
      <p className="auth-brand-sub">{t(`flows.${flow}.brandSubtitle`)}</p>
      <div className="auth-figures">
        {stats.nodes !== null && (
          <div>
            <b>{stats.nodes}</b>
            <span>{t("brand.nodes")}</span>
          </div>
        )}
        {stats.regions !== null && (
          <div>
            <b>{stats.regions}</b>
            <span>{t("brand.regions")}</span>
          </div>
        )}
        <div>
          <b>99.9%</b>
          <span>{t("brand.uptime")}</span>
        </div>
      </div>
    </section>
  );
}

export function AuthScreen({ onSignIn }: { onSignIn: (s: Session) => Promise<void> }) {
  const { t } = useTranslation("auth");
  const { t: tc } = useTranslation("common");
  const [flow, setFlow] = useState<Flow>("login");
  const [email, setEmail] = useState("");
  const [resetDone, setResetDone] = useState(false);
  const [version, setVersion] = useState("");
  const [theme, setTheme] = useState<Theme>(readTheme);
  const notice = useSyncExternalStore(sessionStore.subscribe, sessionStore.notice);
  useEffect(() => applyTheme(theme), [theme]);
  useEffect(() => {
    let alive = true;
    appVersion()
      .then((v) => alive && setVersion(v))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  const go = (f: Flow) => {
    setFlow(f);
    setResetDone(false);
  };
  return (
    <div className="window auth-window">
      <TitleBar />
      <BrandPanel flow={flow} />
      <section className="auth-panel">
        <div className="auth-panel-tools">
          <LanguageSwitcher />
          <button
            type="button"
            className="auth-theme"
            aria-label={t(theme === "dark" ? "theme.light" : "theme.dark")}
            title={t(theme === "dark" ? "theme.light" : "theme.dark")}
            onClick={() =>
              setTheme((th) => {
                const next = th === "dark" ? "light" : "dark";
                writeLocal(THEME_KEY, next);
                return next;
              })
            }
          >
            {theme === "dark" ? "☼" : "☾"}
          </button>
        </div>
        {notice && (
          <div className="auth-notice" role="status">
            {t(`boot.session.${notice}`)}
          </div>
        )}
        <div className="auth-content">
          <div className="auth-kicker">{t(`flows.${flow}.kicker`)}</div>
          <h1 className="auth-title">{t(`flows.${flow}.title`)}</h1>
          <div className="auth-tabs" role="tablist">
            {FLOWS.map((f) => (
              <button key={f} type="button" role="tab" aria-selected={f === flow} className={f === flow ? "active" : undefined} onClick={() => go(f)}>
                {t(`flows.${f}.tab`)}
              </button>
            ))}
          </div>
          {flow === "login" && <LoginForm email={email} onEmail={setEmail} resetDone={resetDone} onSignIn={onSignIn} />}
          {flow === "register" && (
            <RegisterForm
              onSignIn={onSignIn}
              onSignInInstead={(e) => {
                setEmail(e);
                go("login");
              }}
            />
          )}
          {flow === "forgot" && (
            <ForgotForm
              initialEmail={email}
              onDone={(e) => {
                setEmail(e);
                setFlow("login");
                setResetDone(true);
              }}
            />
          )}
        </div>
        <footer className="auth-footer">
          <span>
            {tc("appVersion")}
            {version ? ` · v${version}` : ""}
          </span>
          <span>{t("footer.maker")}</span>
        </footer>
      </section>
    </div>
  );
}
