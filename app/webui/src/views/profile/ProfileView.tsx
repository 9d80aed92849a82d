import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { openPanelLink, planPath } from "../../account/panelLink";
import { useToast } from "../../feedback/toast";
import { useDevMode } from "../../i18n/devMode";
import { errorText } from "../../ipc/transport";
import { subscriptionRefresh } from "../../ipc/commands";
import { useOpenerFailureToast } from "../../i18n/opener";
import { useGuestConfig } from "../../session/guestConfig";
import { formatBytes, formatBytesOrDash } from "../../state/format";
import { blockReason, planFlags, resetDate, tempQuotaText, type BlockReason, type Snapshot, type SubscriptionData } from "../../subscription/derived";
import { setSnapshot, useSubscription } from "../../subscription/store";
import { copyText } from "../connections/clipboard";
import { useSubscribeConfig, useSubscribeNormalizedRawYaml, useSubscribeYaml, type SyncInterval } from "./hooks";
import { countConfig, expiry, lineDiff, percentText, recoveryText, relativeTime, splitLines, suspendReasonKey, traffic, utf8Size, viewState, yamlLineParts } from "./model";
import "./profile.css";

const MIN_REFRESH_MS = 600;
const SPINNER_MIN_MS = 180;
const INTERVALS: SyncInterval[] = ["hourly", "six-hourly", "daily", "manual"];
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Runs its action for at least 600 ms, then toasts the outcome.
function RefreshButton({ run, label, success, successSub, failure }: { run: () => Promise<unknown>; label: string; success?: string; successSub?: string; failure?: string }) {
  const { t } = useTranslation("common");
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const click = async () => {
    if (busy) return;
    setBusy(true);
    const [r] = await Promise.allSettled([run(), wait(MIN_REFRESH_MS)]);
    if (!alive.current) return;
    setBusy(false);
    if (r.status === "fulfilled") toast.success(success ?? t("refresh.done"), successSub);
    else toast.error(failure ?? t("refresh.failed"), errorText(r.reason));
  };
  return (
    <button type="button" className="btn" disabled={busy} onClick={() => void click()}>
      <span className={`pf-refresh${busy ? " spin" : ""}`} aria-hidden>
        ⟳
      </span>{" "}
      {label}
    </button>
  );
}

export function ProfileView() {
  const { t } = useTranslation("profiles");
  const sub = useSubscription();
  const cfg = useSubscribeConfig();
  const yaml = useSubscribeYaml();
  const dev = useDevMode();
  const [refreshing, setRefreshing] = useState(true);
  const [retrying, setRetrying] = useState(false);
  const guest = useGuestConfig();
  const openerFailed = useOpenerFailureToast("profiles.openPlan");
  const website = typeof guest.website_url === "string" ? guest.website_url : "";

  useEffect(() => {
    let alive = true;
    const started = Date.now();
    subscriptionRefresh()
      .then(
        (r) => setSnapshot((r as { snapshot?: Snapshot } | null)?.snapshot),
        (e) => console.error("[Profiles] subscription refresh failed:", errorText(e)),
      )
      .finally(() => {
        const left = SPINNER_MIN_MS - (Date.now() - started);
        setTimeout(() => alive && setRefreshing(false), Math.max(0, left));
      });
    return () => void (alive = false);
  }, []);

  const data = sub.sub ?? null;
  const state = viewState(sub.isLoading, data, sub.isError);
  const reason = blockReason(sub.isLoading, data, cfg.lastError);
  const counts = useMemo(() => (yaml !== null ? countConfig(yaml) : null), [yaml]);
  const openPlan = (scene?: string) => void openPanelLink(website, planPath(data?.plan?.id, scene), openerFailed);

  const retryUnknown = async () => {
    setRetrying(true);
    try {
      const r = (await subscriptionRefresh()) as { snapshot?: Snapshot } | null;
      setSnapshot(r?.snapshot);
    } catch (e) {
      console.error("[Profiles] unknown-state retry failed:", errorText(e));
    } finally {
      setRetrying(false);
    }
  };

  let main: ReactNode;
  if (state === "loading") main = <div className="pf-card pf-skeleton" aria-label={t("loadingAria")} aria-busy />;
  else if (state === "unknown")
    main = (
      <div className="pf-card pf-panel" data-state="unknown">
        <h3>{t("unknown.title")}</h3>
        <p className="pf-muted">{t("unknown.message")}</p>
        <button type="button" className="btn btn-primary" disabled={retrying} onClick={() => void retryUnknown()}>
          {retrying ? t("unknown.retrying") : t("unknown.retry")}
        </button>
      </div>
    );
  else if (state === "no-sub")
    main = (
      <div className="pf-card pf-panel" data-state="no-sub">
        <h3>{t("noSub.title")}</h3>
        <p className="pf-muted">{t("noSub.sub")}</p>
        <button type="button" className="btn btn-primary" onClick={() => openPlan()}>
          {t("noSub.buy")}
        </button>
        <span className="pf-muted">{t("opensPanel")}</span>
      </div>
    );
  else main = <SubscriptionCard d={data!} reason={reason} cfg={cfg} counts={counts} refreshing={refreshing} onPlan={openPlan} loaded={!sub.isLoading} />;

  const usable = state === "ready" && reason === null;
  return (
    <section className="pf-view" data-view-body="profiles">
      {main}
      {usable && <SyncCard cfg={cfg} />}
      {usable && <DetailsCard cfg={cfg} yaml={yaml} counts={counts} dev={dev} snapshot={{ data, lastCheckedAtMs: sub.lastCheckedAtMs, error: sub.error }} />}
    </section>
  );
}

function pillOf(reason: BlockReason, cfg: ReturnType<typeof useSubscribeConfig>): { key: string; tone: string } {
  if (reason) return { key: `pill.${reason}`, tone: reason === "no-sub" ? "muted" : "warn" };
  if (cfg.lastError) return { key: "pill.syncFailed", tone: "error" };
  if (cfg.isSyncing || !cfg.hasYaml) return { key: "pill.syncing", tone: "muted" };
  return { key: "pill.synced", tone: "live" };
}

function SubscriptionCard({
  d,
  reason,
  cfg,
  counts,
  refreshing,
  onPlan,
  loaded,
}: {
  d: SubscriptionData;
  reason: BlockReason;
  cfg: ReturnType<typeof useSubscribeConfig>;
  counts: ReturnType<typeof countConfig> | null;
  refreshing: boolean;
  onPlan: (scene?: string) => void;
  loaded: boolean;
}) {
  const { t } = useTranslation("profiles");
  const { t: tn } = useTranslation("notices");
  const now = Date.now();
  const pill = pillOf(reason, cfg);
  const tr = traffic(d);
  const ex = expiry(d, now);
  const reset = resetDate(d, new Date(now));
  const flags = planFlags(d);
  const temp = tempQuotaText(d, tn, formatBytes, false, new Date(now));
  const hint = reason === "suspended" ? null : reason ? t(`hint.${reason}`) : t("hint.auto");
  const recovery = recoveryText(d.recovery_at, now, t);
  const suspendType = (d as { suspend_type?: unknown }).suspend_type;
  return (
    <div className="pf-card" data-state="ready">
      <div className="pf-head">
        <h3 className="pf-plan">
          {d.plan?.name ?? t("card.noPlan")}
          {refreshing && <span className="spin pf-small-spin" aria-hidden />}
        </h3>
        <span className={`pf-pill pf-pill-${pill.tone}`} data-pill>
          {t(pill.key)}
        </span>
        {hint && <span className="pf-hint">{hint}</span>}
      </div>
      {d.is_suspend && (
        <div className="pf-banner" role="alert">
          <div>
            <strong>{t("suspend.title")}</strong>
            <div>{t(suspendReasonKey(suspendType))}</div>
          </div>
          {recovery && <span>{recovery}</span>}
        </div>
      )}
      <div className="pf-figures">
        <Figure label={t("figures.nodes")} value={counts ? String(counts.proxies) : "—"} />
        <Figure label={t("figures.daysLeft")} value={ex.days === null ? "—" : t("figures.days", { count: ex.days })} accent />
        <Figure label={t("figures.expiry")} value={ex.text === "date" ? ex.date! : ex.text === "noExpiry" ? t("figures.noExpiry") : "—"} />
        {reset && <Figure label={t("figures.nextReset")} value={reset.date} />}
      </div>
      <div className="pf-traffic">
        <div className="pf-traffic-line">
          <span>
            {t("figures.monthlyTraffic")}
            <span className={`pf-tone-${tr.tone}`} data-used>
              {tr.total > 0 ? formatBytes(tr.used) : "—"}
            </span>
            {" / "}
            {tr.total > 0 ? formatBytes(tr.total) : "—"}
            {temp && (
              <span className="pf-temp" title={temp.tooltip}>
                {" "}
                {temp.inline}
              </span>
            )}
          </span>
          <span className={`pf-pct pf-tone-${tr.tone}`} data-percent>
            {tr.total > 0 ? percentText(tr.ratio) : "—"}
          </span>
        </div>
        <div className="pf-bar">
          <span className={`pf-bar-fill pf-fill-${tr.tone}`} style={{ width: `${tr.fill * 100}%` }} />
        </div>
      </div>
      {loaded && (
        <div className="pf-actions">
          {flags.isPackage ? (
            <button type="button" className="btn btn-primary" onClick={() => onPlan("trafficPurchase")}>
              {t("actions.buyTraffic")}
            </button>
          ) : (
            <>
              <button type="button" className="btn btn-primary" onClick={() => onPlan()}>
                {t("actions.renew")}
              </button>
              {flags.showResetButton && (
                <button type="button" className="btn" onClick={() => onPlan("trafficReset")}>
                  {t("actions.resetTraffic")}
                </button>
              )}
              {flags.showTempQuotaButton && (
                <button type="button" className="btn" onClick={() => onPlan("tempTraffic")}>
                  {t("actions.addTemp")}
                </button>
              )}
            </>
          )}
          <span className="pf-muted pf-right">{t("opensPanel")}</span>
        </div>
      )}
    </div>
  );
}

const Figure = ({ label, value, accent }: { label: string; value: string; accent?: boolean }) => (
  <div className="pf-figure">
    <span className="pf-muted">{label}</span>
    <strong className={accent ? "pf-accent" : ""}>{value}</strong>
  </div>
);

function SyncCard({ cfg }: { cfg: ReturnType<typeof useSubscribeConfig> }) {
  const { t } = useTranslation("profiles");
  return (
    <div className="pf-card" data-card="sync">
      <div className="pf-head">
        <div>
          <h3>{t("sync.title")}</h3>
          <p className="pf-muted">{cfg.lastError ? t("sync.lastFailed", { error: cfg.lastError }) : t("sync.lastSynced", { time: relativeTime(cfg.lastSyncedAtMs, Date.now(), t) })}</p>
        </div>
        <RefreshButton run={cfg.syncNow} label={t("sync.now")} success={t("sync.synced")} successSub={t("sync.syncedSub")} failure={t("sync.failed")} />
      </div>
      <div className="pf-interval">
        <div>
          <div>{t("sync.interval")}</div>
          <div className="pf-muted">{t("sync.intervalNote")}</div>
        </div>
        <div className="pf-seg" role="radiogroup" aria-label={t("sync.interval")}>
          {INTERVALS.map((v) => (
            <button
              key={v}
              type="button"
              role="radio"
              aria-checked={cfg.interval === v}
              className={cfg.interval === v ? "on" : ""}
              onClick={() => void cfg.setInterval(v).catch((e) => console.error("[Profiles] set interval failed:", errorText(e)))}
            >
              {t(`interval.${v}`)}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

type Tab = "metadata" | "disk" | "raw" | "diff" | "snapshot";

function DetailsCard({
  cfg,
  yaml,
  counts,
  dev,
  snapshot,
}: {
  cfg: ReturnType<typeof useSubscribeConfig>;
  yaml: string | null;
  counts: ReturnType<typeof countConfig> | null;
  dev: boolean;
  snapshot: { data: SubscriptionData | null; lastCheckedAtMs: number | null; error: string | null };
}) {
  const { t } = useTranslation("profiles");
  const [tab, setTab] = useState<Tab>("metadata");
  const raw = useSubscribeNormalizedRawYaml(dev);
  const tabs: Tab[] = dev ? ["metadata", "disk", "raw", "diff", "snapshot"] : ["metadata"];
  const current = tabs.includes(tab) ? tab : "metadata";
  const hasText = yaml !== null && yaml !== "";
  let body: ReactNode;
  if (current === "snapshot") body = <SnapshotGrid s={snapshot} />;
  else if (!hasText) {
    if (cfg.isSyncing || (!cfg.hasYaml && !cfg.lastError))
      body = (
        <div className="pf-status" role="status">
          <span className="spin" aria-hidden />
          <div>
            <strong>{t("details.fetching")}</strong>
            <div className="pf-muted">{t("details.fetchingSub")}</div>
          </div>
        </div>
      );
    else
      body = (
        <div className="pf-alert" role="alert">
          <div>
            <strong>{t("details.fetchFailed")}</strong>
            <div className="pf-muted">{cfg.lastError || t("details.fetchFailedDefault")}</div>
          </div>
          <RefreshButton run={cfg.syncNow} label={t("details.retry")} success={t("sync.synced")} successSub={t("sync.syncedSub")} failure={t("sync.failed")} />
        </div>
      );
  } else if (current === "metadata") {
    const rows: [string, string][] = [
      [t("meta.format"), "YAML"],
      [t("meta.fileSize"), formatBytes(utf8Size(yaml))],
      [t("meta.lines"), t("meta.linesCount", { count: splitLines(yaml).length })],
      [t("meta.nodes"), counts ? t("meta.proxies", { count: counts.proxies }) : "—"],
      [t("meta.rules"), counts ? t("meta.rulesCount", { count: counts.rules }) : "—"],
      [t("meta.lastSync"), relativeTime(cfg.lastSyncedAtMs, Date.now(), t)],
      [t("meta.syncTime"), cfg.lastSyncedAtMs ? new Date(cfg.lastSyncedAtMs).toLocaleString() : "—"],
    ];
    body = (
      <dl className="pf-grid">
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
    );
  } else if (current === "disk") body = <YamlViewer text={yaml} label={t("yaml.diskLabel")} />;
  else if (current === "raw") body = <YamlViewer text={raw} label={t("yaml.rawLabel")} hint={t("yaml.noRaw")} />;
  else body = <DiffView a={raw} b={yaml} />;
  return (
    <div className="pf-card" data-card="details">
      <div className="pf-head">
        <h3>{t("details.title")}</h3>
        <span className="pf-pill pf-pill-muted">{t("details.readOnly")}</span>
      </div>
      <div className="pf-tabs" role="tablist">
        {tabs.map((k) => (
          <button key={k} type="button" role="tab" aria-selected={current === k} className={current === k ? "on" : ""} onClick={() => setTab(k)}>
            {t(`tabs.${k}`)}
          </button>
        ))}
      </div>
      <div role="tabpanel">{body}</div>
    </div>
  );
}

const dateTime = (ms: number | null | undefined) => (ms === null || ms === undefined ? "—" : new Date(ms).toLocaleString());
const secsTime = (s: unknown) => (typeof s !== "number" ? "—" : s < 0 ? String(s) : new Date(s * 1000).toLocaleString());

function SnapshotGrid({ s }: { s: { data: SubscriptionData | null; lastCheckedAtMs: number | null; error: string | null } }) {
  const { t } = useTranslation("profiles");
  const d = (s.data ?? {}) as SubscriptionData & { suspend_type?: unknown };
  const dash = (v: unknown) => (v === null || v === undefined || v === "" ? "—" : String(v));
  const bytes = (v: unknown): [string, string | undefined] => (typeof v === "number" ? [formatBytesOrDash(v), String(v)] : ["—", undefined]);
  const rows: { field: string; label: string; value: string; red?: boolean; title?: string }[] = [
    { field: "last_checked_at_ms", label: t("snapshot.lastPoll"), value: dateTime(s.lastCheckedAtMs) },
    { field: "last_error", label: t("snapshot.pollError"), value: dash(s.error), red: !!s.error },
    {
      field: "plan",
      label: t("snapshot.plan"),
      value: s.data ? (d.plan ? `#${d.plan.id ?? ""} ${d.plan.name ?? ""}` : "null") : "—",
      red: !!s.data && !d.plan,
    },
    { field: "plan.price_types", label: t("snapshot.priceTypes"), value: d.plan?.price_types ? d.plan.price_types.join(" / ") : "—" },
    { field: "reset_day", label: t("snapshot.resetDay"), value: dash(d.reset_day) },
    { field: "is_available", label: t("snapshot.available"), value: dash(d.is_available), red: d.is_available === false },
    { field: "is_traffic_depleted", label: t("snapshot.depleted"), value: dash(d.is_traffic_depleted), red: d.is_traffic_depleted === true },
    { field: "is_expired", label: t("snapshot.expired"), value: dash(d.is_expired), red: d.is_expired === true },
    { field: "is_suspend", label: t("snapshot.suspended"), value: dash(d.is_suspend), red: d.is_suspend === true },
    { field: "suspend_type", label: t("snapshot.suspendType"), value: dash(d.suspend_type) },
    { field: "recovery_at", label: t("snapshot.recoversAt"), value: secsTime(d.recovery_at) },
    { field: "expired_at", label: t("snapshot.expiresAt"), value: secsTime(d.expired_at) },
  ];
  for (const [field, label] of [
    ["u", "snapshot.uploaded"],
    ["d", "snapshot.downloaded"],
    ["quota_bytes", "snapshot.quota"],
    ["temp_quota_bytes", "snapshot.tempQuota"],
  ] as const) {
    const [value, title] = bytes(d[field]);
    rows.push({ field, label: t(label), value, title });
  }
  return (
    <dl className="pf-grid">
      {rows.map((r) => (
        <div key={r.field} title={r.field}>
          <dt>{r.label}</dt>
          <dd className={r.red ? "pf-red" : ""} title={r.title}>
            {r.value}
          </dd>
        </div>
      ))}
    </dl>
  );
}

export function YamlViewer({ text, label, hint }: { text: string | null; label: string; hint?: string }) {
  const { t } = useTranslation("profiles");
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const lines = useMemo(() => (text ? splitLines(text) : []), [text]);
  if (!text) return <p className="pf-muted pf-empty">{hint ?? t("yaml.noData")}</p>;
  const copy = async () => {
    await copyText(text).catch(() => false);
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1500);
  };
  return (
    <div className="pf-yaml">
      <div className="pf-yaml-head">
        <span>
          {label} · {t("meta.linesCount", { count: lines.length })} · {formatBytes(utf8Size(text))}
        </span>
        <button type="button" className="btn" onClick={() => void copy()}>
          {copied ? t("yaml.copied") : t("yaml.copyAll")}
        </button>
      </div>
      <div className="pf-yaml-box">
        {lines.map((l, i) => {
          const p = yamlLineParts(l);
          return (
            <div key={i} className="pf-line">
              <span className="pf-ln">{i + 1}</span>
              {p.kind === "comment" ? (
                <span className="pf-comment">{l}</span>
              ) : p.kind === "key" ? (
                <span>
                  {p.lead}
                  <span className="pf-key">{p.key}</span>
                  {p.rest}
                </span>
              ) : (
                <span>{l}</span>
              )}
            </div>
          );
        })}
      </div>
      <p className="pf-muted pf-note">{t("yaml.footer")}</p>
    </div>
  );
}

export function DiffView({ a, b }: { a: string | null; b: string | null }) {
  const { t } = useTranslation("profiles");
  const r = useMemo(() => lineDiff(a, b), [a, b]);
  if (r.kind === "missing") return <p className="pf-muted pf-empty">{t(r.which === "both" ? "diff.bothMissing" : r.which === "disk" ? "diff.diskMissing" : "diff.rawMissing")}</p>;
  if (r.kind === "tooLarge") return <p className="pf-muted pf-empty">{t("diff.tooLarge")}</p>;
  const digits = String(r.totalLines).length;
  const col = `${digits * 8 + 8}px`;
  const changed = r.added > 0 || r.removed > 0;
  return (
    <div className="pf-diff" data-diff>
      <div className="pf-yaml-head">
        <span>{changed ? t("diff.header") : t("diff.noChanges")}</span>
        {changed && (
          <span>
            <span className="pf-green">+{r.added}</span>
            {"  "}
            <span className="pf-red">-{r.removed}</span>
          </span>
        )}
      </div>
      <div className="pf-yaml-box">
        {r.rows.map((row, i) =>
          row.kind === "fold" ? (
            <div key={i} className="pf-fold" data-fold>
              {t("diff.fold", { count: row.count })}
            </div>
          ) : (
            <div key={i} className={`pf-dline pf-d-${row.kind}`} style={{ gridTemplateColumns: `${col} ${col} 16px 1fr` }}>
              <span className="pf-ln">{row.a ?? ""}</span>
              <span className="pf-ln">{row.b ?? ""}</span>
              <span>{row.kind === "add" ? "+" : row.kind === "del" ? "-" : " "}</span>
              <span>{row.text}</span>
            </div>
          ),
        )}
      </div>
    </div>
  );
}
