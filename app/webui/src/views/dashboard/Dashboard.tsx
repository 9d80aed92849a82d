import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { useConnectGuard, useTakeoverSwitch } from "../../connect";
import { realClock, type Clock } from "../../feedback/clock";
import { useToast } from "../../feedback/toast";
import { humanizeError } from "../../i18n/errors";
import { kernelApiSetMode, takeoverGetMode } from "../../ipc/commands";
import { errorText } from "../../ipc/transport";
import { useAppActions, useAppState, useTraffic, type Mode } from "../../state/appState";
import { useKernelState } from "../../state/background";
import { deferMode } from "../../state/deferredMode";
import { formatBytes, formatDuration, formatRate } from "../../state/format";
import { useOutsideClick } from "../common";
import { RegionFlag, stripFlags } from "../proxies/regions";
import { areaPath, chartScale, GUIDES, H, linePath, peakRate, W } from "./chart";
import "./dashboard.css";

const MODES: Mode[] = ["rule", "global", "direct"];
const MODE_ICON: Record<Mode, string> = { rule: "⑂", global: "◍", direct: "⏚" };
const KINDS = [
  { kind: "sysProxy", icon: "◍" },
  { kind: "tun", icon: "⛉" },
] as const;

export type Phase = "disconnecting" | "connecting" | "restarting" | "protected" | "offline";
// Connected while the engine is being started again (it ended by itself):
// nothing passes until it runs, so the dashboard does not claim protection.
export const phaseOf = (connecting: boolean, connected: boolean, restarting = false): Phase =>
  connecting ? (connected ? "disconnecting" : "connecting") : connected ? (restarting ? "restarting" : "protected") : "offline";

function useTakeoverRunMode() {
  const [mode, setMode] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    takeoverGetMode().then(
      (m) => alive && setMode(m),
      (e) => console.warn("[useTakeoverMode] query failed:", e),
    );
    return () => {
      alive = false;
    };
  }, []);
  return mode;
}

function Ring({ phase }: { phase: Phase }) {
  const r = 80;
  const c = 2 * Math.PI * r;
  const arc = phase === "protected" ? 1 : phase === "offline" ? 0.18 : 0.25;
  return (
    <svg className={`db-ring ${phase}`} width="170" height="170" viewBox="0 0 170 170" aria-hidden>
      {Array.from({ length: 60 }, (_, i) => {
        const a = (i / 60) * 2 * Math.PI;
        const long = i % 5 === 0;
        const r1 = 84;
        const r2 = long ? 78 : 81;
        return <line key={i} x1={85 + r1 * Math.sin(a)} y1={85 - r1 * Math.cos(a)} x2={85 + r2 * Math.sin(a)} y2={85 - r2 * Math.cos(a)} className="db-tick" />;
      })}
      <circle className="db-arc" cx="85" cy="85" r={r} fill="none" strokeDasharray={`${arc * c} ${c}`} transform="rotate(-90 85 85)" />
    </svg>
  );
}

function Uptime({ since, clock }: { since: number; clock: Clock }) {
  const { t } = useTranslation("dashboard");
  const [now, setNow] = useState(() => clock.now());
  useEffect(() => {
    let timer: unknown;
    const tick = () => {
      setNow(clock.now());
      timer = clock.setTimeout(tick, 1000);
    };
    timer = clock.setTimeout(tick, 1000);
    return () => clock.clearTimeout(timer);
  }, [clock]);
  return <span className="db-pill live">{t("connection.connectedUptime", { duration: formatDuration((now - since) / 1000) })}</span>;
}

function RouteModePicker() {
  const { t } = useTranslation("dashboard");
  const { state } = useAppState();
  const actions = useAppActions();
  const toast = useToast();
  const [open, setOpen] = useState(false);
  const ref = useOutsideClick<HTMLDivElement>(open, () => setOpen(false));
  useEffect(() => {
    if (!open) return;
    const k = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    window.addEventListener("keydown", k);
    return () => window.removeEventListener("keydown", k);
  }, [open]);
  const mode = MODES.includes(state.mode) ? state.mode : "direct";
  const pick = async (m: Mode) => {
    setOpen(false);
    actions.setMode(m);
    try {
      await kernelApiSetMode(m);
    } catch (e) {
      if (errorText(e).includes("kernel state is")) {
        deferMode(m);
        console.debug("[Dashboard] mode change deferred (kernel idle):", e);
      } else toast.error(t("toast.modeSwitchFailed"), humanizeError("dashboard.setMode", e));
    }
  };
  const item = (m: Mode) => (
    <button key={m} role="menuitemradio" aria-checked={m === state.mode} className={`db-mode-item${m === state.mode ? " on" : ""}`} onClick={() => void pick(m)}>
      <span className={`db-mode-icon${m === "rule" ? "" : " adv"}`}>{MODE_ICON[m]}</span>
      <span className="db-mode-text">
        <span className="db-mode-label">
          {t(`routeModes.${m}.label`)}
          {m === "rule" && <span className="db-badge">{t("routeMode.recommend")}</span>}
        </span>
        <span className="db-mode-desc">{t(`routeModes.${m}.desc`)}</span>
      </span>
      {m === state.mode && <span className="db-check">✓</span>}
    </button>
  );
  return (
    <div className="db-mode" ref={ref}>
      {open && (
        <div className="db-mode-menu" role="menu">
          {item("rule")}
          <div className="db-divider">{t("routeMode.advanced")}</div>
          {item("global")}
          {item("direct")}
        </div>
      )}
      <button className="db-mode-btn" aria-expanded={open} aria-haspopup="menu" onClick={() => setOpen((o) => !o)}>
        <span className={`db-mode-icon${mode === "rule" ? "" : " adv"}`}>{MODE_ICON[mode]}</span>
        <span className="db-mode-text">
          <span className="db-mode-label">
            {t(`routeModes.${mode}.label`)}
            {mode !== "rule" && <span className="db-tag">{t("routeMode.advanced")}</span>}
          </span>
          <span className="db-mode-desc">{t("routeMode.sectionLabel")}</span>
        </span>
        <span className={`db-chev${open ? " up" : ""}`}>⌃</span>
      </button>
    </div>
  );
}

function ConnectionCard({ clock, restarting }: { clock: Clock; restarting: boolean }) {
  const { t } = useTranslation("dashboard");
  const { state } = useAppState();
  const actions = useAppActions();
  const toggle = useConnectGuard();
  const phase = phaseOf(state.connecting, state.connected, restarting);
  const node = state.currentNode;
  const toProxies = () => actions.setRoute("proxies");
  return (
    <div className="db-card db-conn">
      <div className={`db-orb-wrap ${phase}`}>
        <Ring phase={phase} />
        <button className={`db-orb ${phase}`} aria-label={state.connected ? t("orb.disconnect") : t("orb.connect")} onClick={toggle}>
          <span className="db-phase">{phase.toUpperCase()}</span>
          <span className="db-latency">
            {state.connected ? state.latency : "—"} <small>ms</small>
          </span>
          <span className="db-tap">
            {t("orb.tapTo")}
            {state.connected ? t("orb.tapDisconnect") : t("orb.tapConnect")}
          </span>
        </button>
      </div>
      <div className="db-status" data-testid="db-status">
        {phase === "restarting" ? (
          <span className="db-pill">{t("connection.restarting")}</span>
        ) : state.connected && state.connectedSinceMs ? (
          <Uptime since={state.connectedSinceMs} clock={clock} />
        ) : state.connecting ? (
          <span className="db-pill live">{t("connection.connecting")}</span>
        ) : (
          <span className="db-hint">{t("connection.tapToConnect")}</span>
        )}
      </div>
      {node ? (
        <button className="db-node" aria-label={t("nodeSelect.manualOptionLabel")} onClick={toProxies}>
          {node.region && <RegionFlag code={node.region} />}
          <span className="db-node-name">{stripFlags(node.name)}</span>
          <span className="db-node-meta">{[...node.tags, t("nodeSelect.mult", { mult: node.mult })].join(" · ")}</span>
        </button>
      ) : state.nodeSelectMode === "auto" ? (
        <div className="db-node plain">
          <span className="db-bolt">⚡</span>
          <span>
            <span className="db-node-name">{t("nodeSelect.waitingAuto")}</span>
            <span className="db-node-meta">{t("nodeSelect.waitingAutoDesc")}</span>
          </span>
        </div>
      ) : (
        <button className="db-node" aria-label={t("nodeSelect.ariaLabel")} onClick={toProxies}>
          <span>
            <span className="db-node-name">{t("nodeSelect.noNode")}</span>
            <span className="db-node-meta">{t("nodeSelect.noNodeDesc")}</span>
          </span>
        </button>
      )}
      <hr className="db-dashed" />
      <button className="db-select-mode" onClick={toProxies}>
        <span>{state.nodeSelectMode === "auto" ? "⚡" : "👤"}</span>
        {state.nodeSelectMode === "auto" ? t("nodeSelect.autoLabel") : t("nodeSelect.manualLabel")}
        <span className="db-chev">›</span>
      </button>
      <RouteModePicker />
    </div>
  );
}

function TrafficCard({ runMode, restarting }: { runMode: string | null; restarting: boolean }) {
  const { t } = useTranslation("dashboard");
  const { state } = useAppState();
  const traffic = useTraffic();
  const scale = chartScale(traffic.history);
  const dl = useMemo(() => traffic.history.map((h) => h.dl), [traffic.history]);
  const ul = useMemo(() => traffic.history.map((h) => h.ul), [traffic.history]);
  const on = state.connected;
  return (
    <div className="db-card db-traffic">
      <div className="db-traffic-head">
        <div>
          <div className="db-card-title">{t("trafficCard.title")}</div>
          <div className="db-figures">
            <span className="db-fig">
              <small>DOWN</small>
              <b className="accent big" data-testid="db-down">
                {on ? formatRate(traffic.dl) : "—"}
              </b>
            </span>
            <span className="db-fig">
              <small>UP</small>
              <b className="cyan" data-testid="db-up">
                {on ? formatRate(traffic.ul) : "—"}
              </b>
            </span>
            <span className="db-fig">
              <small>CONNS</small>
              <b data-testid="db-conns">{on ? state.conns : "—"}</b>
            </span>
          </div>
        </div>
        <div className="db-traffic-marks">
          <span className={`db-pill${on && !restarting ? " live" : ""}`}>{!on ? "IDLE" : restarting ? "RESTARTING" : "PROTECTED"}</span>
          {runMode === "dry-run" && (
            <span className="db-dry" title={t("dryRun.tooltip")}>
              {t("dryRun.badge")}
            </span>
          )}
        </div>
      </div>
      <svg className="db-chart" viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" width="100%" height="180" aria-hidden>
        <defs>
          <linearGradient id="db-dl-fill" x1="0" y1="0" x2="0" y2="1">
            <stop offset="0" stopColor="var(--accent)" stopOpacity="0.35" />
            <stop offset="1" stopColor="var(--accent)" stopOpacity="0" />
          </linearGradient>
          <linearGradient id="db-ul-fill" x1="0" y1="0" x2="0" y2="1">
            <stop offset="0" stopColor="var(--cyan)" stopOpacity="0.25" />
            <stop offset="1" stopColor="var(--cyan)" stopOpacity="0" />
          </linearGradient>
        </defs>
        {GUIDES.map((y) => (
          <line key={y} x1="8" x2="472" y1={y} y2={y} className="db-guide" />
        ))}
        <g opacity="0.85">
          <path d={areaPath(ul, scale)} fill="url(#db-ul-fill)" />
          <path d={linePath(ul, scale)} className="db-line-ul" fill="none" />
        </g>
        <path d={areaPath(dl, scale)} fill="url(#db-dl-fill)" />
        <path d={linePath(dl, scale)} className={`db-line-dl${on ? " glow" : ""}`} fill="none" data-testid="db-dl-line" />
      </svg>
    </div>
  );
}

function StatCards() {
  const { t } = useTranslation("dashboard");
  const { state } = useAppState();
  const traffic = useTraffic();
  const peak = useMemo(() => peakRate(traffic.history), [traffic.history]);
  const mode = state.mode === "rule" || state.mode === "global" ? state.mode : "direct";
  const val = { rule: "valRule", global: "valGlobal", direct: "valDirect" }[mode];
  const card = (label: string, value: string, sub: string, accent = false) => (
    <div className="db-card db-stat" key={label}>
      <div className="db-stat-label">{label}</div>
      <div className={`db-stat-value${accent ? " accent" : ""}`}>{value}</div>
      <div className="db-stat-sub">{sub}</div>
    </div>
  );
  return (
    <div className="db-stats">
      {card(t("stat.sessionDown.label"), traffic.sessionDown ? formatBytes(traffic.sessionDown) : "—", traffic.sessionDown ? t("stat.sessionDown.since") : t("stat.sessionDown.noSession"), true)}
      {card(t("stat.sessionUp.label"), traffic.sessionUp ? formatBytes(traffic.sessionUp) : "—", traffic.sessionUp ? t("stat.sessionUp.since") : t("stat.sessionUp.noSession"))}
      {card(t("stat.peakRate.label"), peak ? formatRate(peak) : "—", t("stat.peakRate.sub"))}
      {card(t("stat.routeMode.label"), t(`stat.routeMode.${val}`), t(`stat.routeMode.${mode}`))}
    </div>
  );
}

function TakeoverCard() {
  const { t } = useTranslation("dashboard");
  const { state } = useAppState();
  const { switchingTo, pick } = useTakeoverSwitch();
  return (
    <div className="db-card db-takeover">
      <div className="db-takeover-head">
        <span className="db-card-title">{t("takeover.sectionTitle")}</span>
        <span className="db-rule" />
        <span className={`db-dot${state.connected ? " on" : ""}`} />
        <span className="db-dim">{state.connected ? t("takeover.activeNow") : t("takeover.pendingConnect")}</span>
      </div>
      <div className="db-kinds">
        {KINDS.map(({ kind, icon }) => {
          const chosen = state.takeover === kind;
          const dimmed = switchingTo !== null && switchingTo !== kind;
          return (
            <button
              key={kind}
              className={`db-kind${chosen ? " on" : ""}${dimmed ? " dim" : ""}`}
              data-kind={kind}
              aria-pressed={chosen}
              disabled={switchingTo !== null}
              onClick={() => pick(kind)}
            >
              <span className="db-kind-icon">{icon}</span>
              <span className="db-kind-text">
                <span className="db-kind-label">
                  {t(`takeoverKinds.${kind}.label`)}
                  {switchingTo === kind ? (
                    <span className="db-badge pulse">{t("takeover.switching")}</span>
                  ) : (
                    chosen && <span className="db-badge">{state.connected ? "LIVE" : "WAITING"}</span>
                  )}
                </span>
                <span className="db-kind-sub">{t(`takeoverKinds.${kind}.sub`)}</span>
              </span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

export function Dashboard({ clock = realClock }: { clock?: Clock }) {
  const runMode = useTakeoverRunMode();
  const restarting = useKernelState() === "starting";
  return (
    <section className="dashboard-view" data-view-body="dashboard">
      <div className="db-top">
        <ConnectionCard clock={clock} restarting={restarting} />
        <TrafficCard runMode={runMode} restarting={restarting} />
      </div>
      <StatCards />
      <TakeoverCard />
    </section>
  );
}
