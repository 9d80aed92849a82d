import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useToast } from "../feedback/toast";
import { createTapCounter } from "../i18n/devMode";
import { appVersion } from "../ipc/commands";
import { useAppActions, useAppState, useTraffic } from "../state/appState";
import { formatCompactRate, formatRate } from "../state/format";
import { NodeName } from "../views/proxies/regions";
import { accountRow, proxyCount, statsEnabled, subscriptionBlocked, updateCard, useSlot, type ViewKey } from "./registry";

const GENERAL: { key: ViewKey; icon: string }[] = [
  { key: "dashboard", icon: "◧" },
  { key: "proxies", icon: "◎" },
  { key: "profiles", icon: "☰" },
  { key: "rules", icon: "⇄" },
  { key: "connections", icon: "⋈" },
  { key: "stats", icon: "▤" },
  { key: "logs", icon: "≡" },
  { key: "settings", icon: "⚙" },
];

function Brand({ collapsed, onToggle }: { collapsed: boolean; onToggle: () => void }) {
  const { t } = useTranslation("shell");
  const { t: tc } = useTranslation("common");
  const toast = useToast();
  const [version, setVersion] = useState("");
  const tap = useRef(createTapCounter());
  useEffect(() => {
    let alive = true;
    appVersion()
      .then((v) => alive && setVersion(v))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  const mark = <img className="logo-mark" src="/logo-mark-lime.png" alt="" />;
  return (
    <div className="brand">
      {collapsed ? (
        <button className="brand-expand" title={t("sidebar.brand.expand")} aria-label={t("sidebar.brand.expand")} onClick={onToggle}>
          {mark}
        </button>
      ) : (
        <>
          {mark}
          <span className="brand-name">TAMRIX</span>
          {version && (
            <button className="brand-version" onClick={() => tap.current() && toast.success(tc("devMode.enabled"))}>
              {t("sidebar.brand.version", { version })}
            </button>
          )}
          <button className="brand-collapse" title={t("sidebar.brand.collapse")} aria-label={t("sidebar.brand.collapse")} onClick={onToggle}>
            ‹
          </button>
        </>
      )}
    </div>
  );
}

function NavItem({ view, icon, collapsed }: { view: ViewKey; icon: string; collapsed: boolean }) {
  const { t } = useTranslation("shell");
  const { state } = useAppState();
  const actions = useAppActions();
  const count = useSlot(proxyCount);
  const blocked = useSlot(subscriptionBlocked);
  const active = state.route === view;
  const label = t(`nav.${view}`);
  let badge: React.ReactNode = null;
  if (view === "proxies" && count > 0 && !blocked) badge = <span className="badge">{count}</span>;
  if (view === "logs" && !blocked && !active) badge = <span className={`badge-dot ${state.connected ? "live" : "idle"}`} />;
  return (
    <button
      className={`nav-item${active ? " active" : ""}${badge && collapsed ? " has-corner" : ""}`}
      data-view={view}
      aria-current={active ? "page" : undefined}
      title={collapsed ? label : undefined}
      onClick={() => actions.setRoute(view)}
    >
      <span className="nav-icon" aria-hidden>
        {icon}
      </span>
      {!collapsed && <span className="nav-label">{label}</span>}
      {badge}
    </button>
  );
}

function StatusCard() {
  const { t } = useTranslation("shell");
  const { state } = useAppState();
  const traffic = useTraffic();
  return (
    <div className="status-card" data-testid="status-card">
      <div className="status-line">
        <span className={`status-dot${state.connected ? " on" : ""}`} />
        <span>{state.connected ? t("sidebar.status.connected") : t("sidebar.status.notConnected")}</span>
        <span className="status-latency">{state.connected ? `${state.latency} ${t("sidebar.status.ms")}` : "—"}</span>
      </div>
      <div className="status-node">{state.currentNode ? <NodeName name={state.currentNode.name} /> : t("sidebar.status.noNode")}</div>
      <div className="status-rates">
        <span>↓ {formatRate(traffic.dl)}</span>
        <span>↑ {formatRate(traffic.ul)}</span>
      </div>
    </div>
  );
}

function Orb() {
  const { t } = useTranslation("shell");
  const traffic = useTraffic();
  return (
    <div className="orb-wrap">
      <button className="orb" title={t("sidebar.status.orb")} aria-label={t("sidebar.status.orb")}>
        <span>{formatCompactRate(traffic.dl)}</span>
        <span>{formatCompactRate(traffic.ul)}</span>
      </button>
      <div className="hover-panel">
        <StatusCard />
      </div>
    </div>
  );
}

export function Sidebar({ collapsed, onToggle, onSignOut }: { collapsed: boolean; onToggle: () => void; onSignOut: () => void }) {
  const { t } = useTranslation("shell");
  const stats = useSlot(statsEnabled);
  const Account = useSlot(accountRow);
  const Update = useSlot(updateCard);
  return (
    <aside className={`sidebar${collapsed ? " collapsed" : ""}`}>
      <Brand collapsed={collapsed} onToggle={onToggle} />
      {collapsed ? <hr /> : <div className="nav-heading">{t("sidebar.section.general")}</div>}
      <nav>
        {GENERAL.filter((g) => g.key !== "stats" || stats).map((g) => (
          <NavItem key={g.key} view={g.key} icon={g.icon} collapsed={collapsed} />
        ))}
      </nav>
      {collapsed ? <hr /> : <div className="nav-heading">{t("sidebar.section.account")}</div>}
      <nav>
        <NavItem view="account" icon="◉" collapsed={collapsed} />
      </nav>
      <div className="sidebar-foot">
        {Update && <Update collapsed={collapsed} />}
        {collapsed ? <Orb /> : <StatusCard />}
        {Account ? (
          <Account collapsed={collapsed} onSignOut={onSignOut} />
        ) : (
          <button className="sign-out" title={t("sidebar.signOut")} aria-label={t("sidebar.signOut")} onClick={onSignOut}>
            ⎋
          </button>
        )}
      </div>
    </aside>
  );
}
