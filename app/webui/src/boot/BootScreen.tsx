import { useTranslation } from "react-i18next";
import { TitleBar } from "../window/TitleBar";
import "./boot.css";
import { useQuitOnClose } from "../window/quit";
import { BOOT_CODES, type BootError } from "./origin";

export interface BootScreenProps {
  error: BootError | null;
  resumeSession: boolean;
  showRecovery: boolean;
  retrying: boolean;
  offlineOffered: boolean;
  onRetry(): void;
  onContinueOffline(): void;
}

// What shows until the guest configuration is held.
export function BootScreen(p: BootScreenProps) {
  const { t } = useTranslation("common");
  useQuitOnClose();
  const held = p.error !== null;
  return (
    <div className="window boot-screen" data-testid="boot-screen" data-boot-state={held ? "error" : "loading"}>
      <TitleBar />
      <div className="boot-brand">
        <img className="logo-mark" src="/logo-mark-lime.png" alt="" />
        <span className="brand-name">TAMRIX</span>
      </div>
      <main className="boot-center">
        <div className="boot-orb" aria-hidden>
          <span className="ring r1" />
          <span className="ring r2" />
          <span className="core" />
        </div>
        <div className="boot-kicker">{t("boot.kicker")}</div>
        <h1 className="boot-title">{held ? t("boot.titleError") : t("boot.title")}</h1>
        <p className="boot-subtitle">{held ? (p.resumeSession ? t("boot.subtitleResume") : t("boot.subtitleRetry")) : t("boot.subtitle")}</p>
        <div className="boot-progress" role="progressbar" aria-busy="true">
          <span />
        </div>
        {p.showRecovery && (
          <div className="boot-recovery">
            <p className="boot-slow">{t("boot.slow")}</p>
            <div className="boot-actions">
              <button className="btn btn-primary" disabled={p.retrying} onClick={p.onRetry}>
                {p.retrying ? t("boot.retrying") : t("boot.retryNow")}
              </button>
              {p.offlineOffered && (
                <button className="btn" onClick={p.onContinueOffline}>
                  {t("boot.continueOffline")}
                </button>
              )}
            </div>
            {p.error && (
              <details className="boot-details">
                <summary>{t("boot.details")}</summary>
                <code>{`${BOOT_CODES[p.error.kind]} · ${p.error.detail}`}</code>
              </details>
            )}
          </div>
        )}
      </main>
      <footer className="boot-monitor">
        <span>{t("boot.handshake")}</span>
        <span>{held ? t("boot.reconnecting") : t("boot.loadingConfig")}</span>
      </footer>
    </div>
  );
}
