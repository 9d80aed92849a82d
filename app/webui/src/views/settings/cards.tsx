// The live cards of the settings view: they act at once and never pass
// through Save.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useConfirm } from "../../feedback/confirm";
import { useToast } from "../../feedback/toast";
import { useTakeoverSwitch } from "../../connect";
import { humanizeError } from "../../i18n/errors";
import { appPaths, appVersion, deviceMeta, kernelApiVersion, kernelCoreVersionInstalled, kernelStart, kernelStatus, kernelStop, openAppDir, type AppPaths } from "../../ipc/commands";
import { KernelEvents, type KernelStatus } from "../../ipc/events";
import { useListen } from "../../ipc/listen";
import { errorText } from "../../ipc/transport";
import { Card } from "../../settings/controls";
import { useAppState } from "../../state/appState";
import { useAppUpdate } from "../../update";
import { DIR_ROWS, ENGINE_BADGE, isEngineState, type EngineState } from "./model";

export type TakeoverMethod = "sysProxy" | "tun";

export function TakeoverBanner({ method }: { method: TakeoverMethod }) {
  const { t } = useTranslation("settings");
  const { state } = useAppState();
  const { switchingTo, pick } = useTakeoverSwitch();
  const label = t(`takeover.${method}`);
  const other = t(`takeover.${method === "tun" ? "sysProxy" : "tun"}`);
  if (state.takeover === method) {
    return (
      <div className="se-banner active" data-testid={`takeover-${method}`}>
        <span className="se-banner-icon" aria-hidden>
          ✓
        </span>
        <div>
          <div className="se-banner-title">{t("takeover.active", { label })}</div>
          <div className="se-banner-sub">{t("takeover.activeSub")}</div>
        </div>
      </div>
    );
  }
  return (
    <div className="se-banner" data-testid={`takeover-${method}`}>
      <span className="se-banner-icon" aria-hidden>
        🌐
      </span>
      <div>
        <div className="se-banner-title">{t("takeover.standby", { label })}</div>
        <div className="se-banner-sub">{t("takeover.standbySub", { other })}</div>
      </div>
      <button className="btn" disabled={switchingTo !== null} onClick={() => void pick(method)}>
        {switchingTo === method ? t("takeover.switching") : t("takeover.switch")}
      </button>
    </div>
  );
}

export function EngineCard() {
  const { t } = useTranslation("settings");
  const toast = useToast();
  const [state, setState] = useState<EngineState | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [restarting, setRestarting] = useState(false);
  // The status read on mount counts only until the first event.
  const heard = useRef(false);

  useListen<KernelStatus>(KernelEvents.stateChanged, (s) => {
    heard.current = true;
    if (isEngineState(s?.state)) setState(s.state);
  });
  useEffect(() => {
    let alive = true;
    kernelStatus().then(
      (s) => alive && !heard.current && isEngineState(s?.state) && setState(s.state),
      () => {},
    );
    kernelCoreVersionInstalled().then(
      (v) => alive && typeof v === "string" && v && setVersion(v),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const restart = async () => {
    setRestarting(true);
    try {
      await kernelStop();
      await kernelStart();
    } catch (e) {
      toast.error(t("engine.restartFailed"), humanizeError("settings.restartKernel", e));
    } finally {
      setRestarting(false);
    }
  };
  const badge = state ? ENGINE_BADGE[state] : null;
  return (
    <section className="card se-engine" data-testid="engine-card">
      <span className="se-engine-icon" aria-hidden>
        ⚡
      </span>
      <div className="se-engine-body">
        <div className="se-engine-line">
          <span>
            TAMRIX{t("engine.core")}
            <span className="mono">{version ?? "—"}</span>
          </span>
          {badge && <span className={`se-state-badge ${badge.tone}`}>{badge.text}</span>}
        </div>
        <div className="se-engine-state" data-testid="engine-state">
          {state ? t(`engine.${state}`) : "—"}
        </div>
      </div>
      <button className="btn" disabled={restarting || state === "starting" || state === "stopping"} onClick={() => void restart()}>
        {restarting ? t("engine.restarting") : t("engine.restart")}
      </button>
    </section>
  );
}

export function DirectoriesCard() {
  const { t } = useTranslation("settings");
  const toast = useToast();
  const [paths, setPaths] = useState<AppPaths | null>(null);
  useEffect(() => {
    let alive = true;
    appPaths().then(
      (p) => alive && setPaths(p),
      (e) => alive && toast.error(t("dirs.readFailed"), errorText(e)),
    );
    return () => {
      alive = false;
    };
    // Asked once on mount.
  }, []);
  return (
    <Card title={t("dirs.title")} sub={t("dirs.sub")}>
      {DIR_ROWS.map((row) => {
        const label = t(`dirs.${row.label}`);
        const path = paths ? String(paths[row.field] ?? "") : null;
        return (
          <div className="row se-dir-row" key={row.key} data-dir={row.key}>
            <div className="row-label">
              <span>{label}</span>
              {path !== null ? (
                <div className="row-sub mono se-path" title={path}>
                  {path}
                </div>
              ) : (
                <div className="row-sub">{t(`dirs.${row.label}Sub`)}</div>
              )}
            </div>
            <button
              className="btn"
              disabled={!paths}
              onClick={() => openAppDir(row.key).catch((e) => toast.error(t("dirs.openFailed", { label }), errorText(e)))}
            >
              {t("dirs.open")}
            </button>
          </div>
        );
      })}
    </Card>
  );
}

export function AboutCard({ onReset }: { onReset: () => void }) {
  const { t } = useTranslation("settings");
  const toast = useToast();
  const update = useAppUpdate();
  const [version, setVersion] = useState<string | null>(null);
  const [core, setCore] = useState<string | null>(null);
  const [os, setOs] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    appVersion().then(
      (v) => alive && typeof v === "string" && setVersion(v),
      () => {},
    );
    kernelApiVersion().then(
      (v) => {
        const ver = (v as { version?: unknown } | null)?.version;
        if (alive && typeof ver === "string" && ver) setCore(ver);
      },
      () => {},
    );
    deviceMeta().then(
      (m) => alive && typeof m?.os === "string" && m.os && setOs(m.os),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  const check = async () => {
    const r = await update.checkNow();
    if (r.outcome === "found") toast.info(t("about.found", { version: r.version }));
    else if (r.outcome === "none") toast.success(t("about.upToDate"));
    else if (r.outcome === "failed") toast.error(t("about.checkFailed"), humanizeError("settings.checkUpdate", r.error));
  };
  return (
    <Card title={t("about.title")} sub={t("about.sub")}>
      <div className="se-about">
        <div>
          <div className="se-about-label">{t("about.version")}</div>
          <div className="se-about-value mono" data-testid="about-version">
            {version ? `v${version}` : "—"}
          </div>
        </div>
        <div>
          <div className="se-about-label">{t("about.core")}</div>
          <div className="se-about-value mono" data-testid="about-core">
            {core ?? "—"}
          </div>
        </div>
        <div>
          <div className="se-about-label">{t("about.platform")}</div>
          <div className="se-about-value mono" data-testid="about-platform">
            {os ?? "—"}
          </div>
        </div>
      </div>
      <div className="se-about-foot">
        <button className="btn" disabled={update.checking} onClick={() => void check()}>
          {update.checking ? t("about.checking") : t("about.check")}
        </button>
        <button className="btn btn-text-danger" onClick={onReset}>
          {t("about.reset")}
        </button>
      </div>
    </Card>
  );
}

// The reset confirmation, shared by the about card's button.
export function useResetConfirm() {
  const { t } = useTranslation("settings");
  const confirm = useConfirm();
  return () =>
    confirm<boolean>({
      title: t("reset.title"),
      message: `${t("reset.message")}\n${t("reset.message2")}`,
      confirmText: t("reset.confirm"),
      danger: true,
    });
}
