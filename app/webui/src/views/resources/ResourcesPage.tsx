import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useToast } from "../../feedback/toast";
import { openAppDir, resourcesInventory, resourcesReadProvider, resourcesUpdateGeo, resourcesUpdateProviders } from "../../ipc/commands";
import { ResourceEvents } from "../../ipc/events";
import { subscribe } from "../../ipc/listen";
import { errorText } from "../../ipc/transport";
import { formatBytes, formatBytesOrDash, formatRelative } from "../../state/format";
import { Highlight } from "../rules/RulesView";
import { percent, type Progress, type ProviderInfo, type RuleSetAnswer } from "../rules/model";
import "./resources.css";

export const MIN_UPDATE_MS = 600;
export const DETAIL_LIMIT = 200;
export const DETAIL_DELAY_MS = 150;

export interface GeoFile {
  name: string;
  desc: string;
  exists: boolean;
  sizeBytes: number | null;
  modifiedMs: number | null;
}
export interface Inventory {
  geo: GeoFile[];
  providers: ProviderInfo[];
  proxyGroups: string[];
}
interface UpdateAnswer {
  inventory: Inventory;
  failures: { name: string; message: string }[];
}
type Kind = "geo" | "providers";

// "Update all" needs at least one rule set that can be downloaded.
export const canUpdateAllProviders = (providers: ProviderInfo[]) => providers.some((p) => p.kind === "http");

export function failureDetail(failures: { name: string; message: string }[]): string {
  return failures.map((f) => `${f.name}: ${f.message}`).join("\n");
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function ResourcesPage() {
  const { t } = useTranslation("settings");
  const toast = useToast();
  const [inv, setInv] = useState<Inventory | null>(null);
  const [busy, setBusy] = useState<Record<Kind, Set<string>>>({ geo: new Set(), providers: new Set() });
  const [progress, setProgress] = useState<Record<Kind, Record<string, Progress>>>({ geo: {}, providers: {} });
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const alive = useRef(true);
  const running = useRef<Record<Kind, Set<string>>>({ geo: new Set(), providers: new Set() });

  const load = useCallback(() => {
    resourcesInventory().then(
      (v) => alive.current && setInv(v as Inventory),
      (e) => alive.current && toast.error(t("resources.readFailed"), errorText(e)),
    );
  }, [toast, t]);

  useEffect(() => {
    alive.current = true;
    load();
    const record = (kind: Kind) => (p: Progress) => {
      if (alive.current && p && typeof p.name === "string") setProgress((cur) => ({ ...cur, [kind]: { ...cur[kind], [p.name]: p } }));
    };
    const off1 = subscribe<Progress>(ResourceEvents.geoProgress, record("geo"));
    const off2 = subscribe<Progress>(ResourceEvents.providerProgress, record("providers"));
    return () => {
      alive.current = false;
      off1();
      off2();
    };
  }, [load]);

  const update = async (kind: Kind, name: string | null) => {
    const key = name ?? "all";
    if (running.current[kind].has(key)) return;
    running.current[kind].add(key);
    setBusy((b) => ({ ...b, [kind]: new Set(b[kind]).add(key) }));
    const call = kind === "geo" ? resourcesUpdateGeo(name) : resourcesUpdateProviders(name);
    const [r] = await Promise.allSettled([call, wait(MIN_UPDATE_MS)]);
    running.current[kind].delete(key);
    if (!alive.current) return;
    if (r.status === "fulfilled") {
      const ans = r.value as UpdateAnswer;
      if (ans?.inventory) setInv(ans.inventory);
      const failures = ans?.failures ?? [];
      if (failures.length === 0) toast.success(name ? t("resources.updated", { name }) : kind === "geo" ? t("resources.allGeoUpdated") : t("resources.allRuleSetsUpdated"));
      else if (name) toast.error(t("resources.updateFailedNamed", { name }), failureDetail(failures));
      else toast.error(t("resources.updateFailedCount", { count: failures.length }), failureDetail(failures));
    } else {
      toast.error(t("resources.updateFailed"), errorText(r.reason));
      load();
    }
    setBusy((b) => {
      const n = new Set(b[kind]);
      n.delete(key);
      return { ...b, [kind]: n };
    });
    setProgress((cur) => {
      if (!name) return { ...cur, [kind]: {} };
      const n = { ...cur[kind] };
      delete n[name];
      return { ...cur, [kind]: n };
    });
  };

  const showDir = () => void openAppDir("work").catch((e) => toast.error(t("resources.openFailed"), errorText(e)));
  const geo = inv?.geo ?? [];
  const providers = inv?.providers ?? [];
  const geoAll = busy.geo.has("all");
  const provAll = busy.providers.has("all");
  const httpAny = canUpdateAllProviders(providers);
  const now = Date.now();
  const age = (ms: number | null | undefined) => (ms ? formatRelative(ms, now, t, "resources.time") : "—");

  return (
    <section className="rs-page">
      <header className="rs-header">
        <div>
          <h2>{t("resources.title")}</h2>
          <p className="rs-muted">{t("resources.subtitle")}</p>
        </div>
        <button type="button" className="btn" onClick={showDir}>
          {t("resources.showInFinder")}
        </button>
        <button type="button" className="btn btn-primary" disabled={geoAll || geo.length === 0} onClick={() => void update("geo", null)}>
          {geoAll ? (
            <>
              <span className="spin" aria-hidden /> {t("resources.updating")}
            </>
          ) : (
            t("resources.updateAllGeo")
          )}
        </button>
      </header>

      <div className="rs-card" data-card="geo">
        <div className="rs-card-head">
          <div>
            <h3>{t("resources.geoTitle")}</h3>
            <p className="rs-muted">{t("resources.geoSub")}</p>
          </div>
        </div>
        {!inv ? (
          <p className="rs-muted rs-pad">{t("resources.loading")}</p>
        ) : (
          geo.map((g) => {
            const updating = busy.geo.has(g.name) || geoAll;
            const p = updating ? progress.geo[g.name] : undefined;
            const pct = percent(p);
            return (
              <div key={g.name} className={`rs-row${g.exists ? "" : " missing"}`} data-geo={g.name}>
                <div className="rs-main">
                  <span className="rs-name">{g.name}</span>
                  <span className="rs-muted">
                    {g.desc}
                    {!g.exists && <span className="rs-warn"> {t("resources.fileMissing")}</span>}
                  </span>
                </div>
                <span className="rs-size" data-size>
                  {p && p.total ? `${formatBytes(p.downloaded)} / ${formatBytes(p.total)}` : formatBytesOrDash(g.sizeBytes)}
                </span>
                <span className="rs-age" data-age>
                  {updating && pct !== null ? `${Math.floor(pct)}%` : age(g.modifiedMs)}
                </span>
                <button
                  type="button"
                  className="rs-icon"
                  title={updating ? t("resources.updating") : t("resources.updateNow")}
                  aria-label={updating ? t("resources.updating") : t("resources.updateNow")}
                  disabled={updating}
                  onClick={() => void update("geo", g.name)}
                >
                  <span className={updating ? "rs-rot" : ""}>⟳</span>
                </button>
                {updating && pct !== null && <span className="rs-rowbar" style={{ width: `${pct}%` }} />}
              </div>
            );
          })
        )}
      </div>

      <div className="rs-card" data-card="rulesets">
        <div className="rs-card-head">
          <div>
            <h3>{t("resources.ruleSetsTitle", { count: providers.length })}</h3>
            <p className="rs-muted">{t("resources.ruleSetsSub")}</p>
          </div>
          {providers.length > 0 && (
            <button
              type="button"
              className="btn btn-primary"
              disabled={!httpAny || provAll}
              title={httpAny ? t("resources.updateAllTitle") : t("resources.noHttp")}
              onClick={() => void update("providers", null)}
            >
              {provAll ? t("resources.updating") : t("resources.updateAll")}
            </button>
          )}
        </div>
        {!inv ? (
          <p className="rs-muted rs-pad">{t("resources.loading")}</p>
        ) : providers.length === 0 ? (
          <p className="rs-muted rs-pad">{t("resources.notSynced")}</p>
        ) : (
          providers.map((p) => {
            const rowBusy = busy.providers.has(p.name) || provAll;
            const pr = rowBusy ? progress.providers[p.name] : undefined;
            const pct = percent(pr);
            const open = expanded.has(p.name);
            const toggle = () =>
              setExpanded((s) => {
                const n = new Set(s);
                if (n.has(p.name)) n.delete(p.name);
                else n.add(p.name);
                return n;
              });
            const where = p.url || p.path || "—";
            return (
              <div key={p.name} className="rs-set" data-ruleset={p.name}>
                <div
                  className="rs-row rs-clickable"
                  role="button"
                  tabIndex={0}
                  aria-expanded={open}
                  onClick={toggle}
                  onKeyDown={(e) => {
                    if (e.key === "Enter" || e.key === " ") {
                      e.preventDefault();
                      toggle();
                    }
                  }}
                >
                  <span className="rs-chev" aria-hidden>
                    {open ? "▾" : "▸"}
                  </span>
                  <span className={`rs-kind${p.kind === "http" ? " http" : ""}`}>{p.kind.toUpperCase()}</span>
                  <div className="rs-main">
                    <span className="rs-name">
                      {p.name}
                      {p.behavior ? ` · ${p.behavior}` : ""}
                      {p.sizeBytes !== null && p.sizeBytes !== undefined ? ` · ${formatBytes(p.sizeBytes)}` : ""}
                    </span>
                    <span className="rs-muted rs-where" title={where}>
                      {pr ? t("resources.downloading", { bytes: formatBytes(pr.downloaded), total: pr.total ? ` / ${formatBytes(pr.total)}` : "" }) : where}
                    </span>
                  </div>
                  <span className="rs-count">
                    <strong>{p.rulesCount === null || p.rulesCount === undefined ? "—" : p.rulesCount.toLocaleString()}</strong>
                    <span className="rs-muted">{t("resources.rules", { count: p.rulesCount ?? 0 })}</span>
                  </span>
                  <span className="rs-age" data-age>
                    {rowBusy && pct !== null ? `${Math.floor(pct)}%` : age(p.modifiedMs)}
                  </span>
                  {p.kind === "http" ? (
                    <button
                      type="button"
                      className="rs-icon"
                      title={rowBusy ? t("resources.updating") : t("resources.updateNow")}
                      aria-label={rowBusy ? t("resources.updating") : t("resources.updateNow")}
                      disabled={rowBusy}
                      onClick={(e) => {
                        e.stopPropagation();
                        void update("providers", p.name);
                      }}
                      onKeyDown={(e) => e.stopPropagation()}
                    >
                      <span className={rowBusy ? "rs-rot" : ""}>⟳</span>
                    </button>
                  ) : (
                    <span />
                  )}
                  {rowBusy && pct !== null && <span className="rs-rowbar" style={{ width: `${pct}%` }} />}
                </div>
                {open && <RuleSetDetail name={p.name} />}
              </div>
            );
          })
        )}
      </div>
    </section>
  );
}

function RuleSetDetail({ name }: { name: string }) {
  const { t } = useTranslation("settings");
  const [search, setSearch] = useState("");
  const [ans, setAns] = useState<RuleSetAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  useEffect(() => {
    let alive = true;
    const h = setTimeout(
      () => {
        const n = ++seq.current;
        setLoading(true);
        resourcesReadProvider(name, search, DETAIL_LIMIT).then(
          (a) => {
            if (!alive || n !== seq.current) return;
            setAns(a as RuleSetAnswer);
            setError(null);
            setLoading(false);
          },
          (e) => {
            if (!alive || n !== seq.current) return;
            setError(errorText(e));
            setLoading(false);
          },
        );
      },
      search ? DETAIL_DELAY_MS : 0,
    );
    return () => {
      alive = false;
      clearTimeout(h);
    };
  }, [name, search]);
  const n = (v: number) => v.toLocaleString();
  let status: string;
  if (loading && !ans) status = t("resources.loadingRules");
  else if (error) status = t("resources.loadFailed", { error });
  else if (ans && !ans.available) status = t("resources.notDownloaded");
  else if (!ans) status = t("resources.loadingRules");
  else if (!search) status = t("resources.totalRules", { count: ans.total, total: n(ans.total) });
  else if (ans.truncated) status = t("resources.matchedTruncated", { matched: n(ans.matched), total: n(ans.total), limit: DETAIL_LIMIT });
  else status = t("resources.matched", { matched: n(ans.matched), total: n(ans.total) });
  return (
    <div className="rs-detail" data-detail={name}>
      <div className="rs-search">
        <input type="search" value={search} placeholder={t("resources.searchPlaceholder")} aria-label={t("resources.searchPlaceholder")} onChange={(e) => setSearch(e.target.value)} />
        {search && (
          <button type="button" className="rs-clear" title={t("resources.clear")} aria-label={t("resources.clear")} onClick={() => setSearch("")}>
            ×
          </button>
        )}
      </div>
      <p className="rs-muted rs-status" aria-live="polite" data-status>
        {status}
      </p>
      {ans?.available && (
        <div className="rs-lines">
          {ans.rules.length === 0 && search ? (
            <p className="rs-muted">{t("resources.noMatching")}</p>
          ) : (
            ans.rules.map((r) => (
              <div key={r.index} className="rs-line" title={r.line}>
                <Highlight text={r.line} search={search} caseSensitive />
              </div>
            ))
          )}
        </div>
      )}
    </div>
  );
}
