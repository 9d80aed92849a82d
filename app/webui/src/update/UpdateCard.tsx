import { useState } from "react";
import { useTranslation } from "react-i18next";
import { openExternal, useOpenerFailureToast } from "../i18n/opener";
import { Changelog } from "./Changelog";
import { progressText } from "./notes";
import { useAppUpdate } from "./UpdateProvider";
import "./update.css";

function Card() {
  const { t } = useTranslation("shell");
  const { t: tn } = useTranslation("notices");
  const u = useAppUpdate();
  const [log, setLog] = useState(false);
  const openerFailed = useOpenerFailureToast("sidebar.manualUpdate");
  if (!u.update) return null;
  const version = u.update.version;
  const close = (
    <button className="update-close" aria-label={tn("update.changelog.close")} onClick={u.dismiss}>
      ×
    </button>
  );
  if (!u.selfUpdateSupported) {
    return (
      <div className="update-card" data-testid="update-card" data-phase="manual">
        <div className="update-head">
          <span className="update-title">{t("update.available")}</span>
          {close}
        </div>
        <div className="update-line">{`TAMRIX ${version} · ${t("update.manualRequired")}`}</div>
        <button className="btn btn-primary update-action" disabled={!u.downloadPage} onClick={() => u.downloadPage && void openExternal(u.downloadPage, openerFailed)}>
          {t("update.download")} <span aria-hidden>↗</span>
        </button>
      </div>
    );
  }
  if (u.phase === "downloading") {
    const known = u.total > 0;
    const pct = known ? Math.min(100, Math.round((u.downloaded / u.total) * 100)) : 0;
    return (
      <div className="update-card" data-testid="update-card" data-phase="downloading">
        <div className="update-head">
          <span className="update-title">{t("update.downloading")}</span>
        </div>
        <div className="update-line" data-testid="update-progress">
          {progressText(u.downloaded, u.total)}
        </div>
        <div className={`update-bar${known ? "" : " indeterminate"}`}>
          <span style={known ? { width: `${pct}%` } : undefined} />
        </div>
      </div>
    );
  }
  if (u.phase === "ready") {
    return (
      <div className="update-card" data-testid="update-card" data-phase="ready">
        <div className="update-head">
          <span className="update-title">{t("update.downloadComplete")}</span>
        </div>
        <div className="update-line">{t("update.restartToApply")}</div>
        <button className="btn btn-primary update-action" onClick={u.relaunchNow}>
          {t("update.restartApp")}
        </button>
      </div>
    );
  }
  return (
    <div className="update-card" data-testid="update-card" data-phase="idle">
      <div className="update-head">
        <span className="update-title">{t("update.available")}</span>
        {close}
      </div>
      <div className="update-line">{`TAMRIX ${version}${u.sizeMB ? ` · ${u.sizeMB} MB` : ""}`}</div>
      <button className="btn btn-primary update-action" onClick={() => setLog(true)}>
        {t("update.view")}
      </button>
      {log && (
        <Changelog
          version={version}
          body={u.update.body ?? ""}
          onClose={() => setLog(false)}
          onUpdate={() => {
            setLog(false);
            u.startDownload();
          }}
        />
      )}
    </div>
  );
}

// The sidebar foot's update card; in the collapsed sidebar a rail button
// whose hover panel holds the card.
export function UpdateCard({ collapsed }: { collapsed: boolean }) {
  const { t } = useTranslation("notices");
  const u = useAppUpdate();
  if (!u.update || u.dismissed) return null;
  if (!collapsed) return <Card />;
  return (
    <div className="update-rail">
      <button className="update-rail-btn" title={t("update.rail")} aria-label={t("update.rail")}>
        <span aria-hidden>{u.phase === "ready" ? "✓" : "↓"}</span>
        {u.phase === "downloading" && <span className="update-dot" />}
      </button>
      <div className="hover-panel">
        <Card />
      </div>
    </div>
  );
}
