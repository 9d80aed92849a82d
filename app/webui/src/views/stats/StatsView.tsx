import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { realClock, type Clock } from "../../feedback/clock";
import { statsQuery } from "../../ipc/commands";
import { formatBytes } from "../../state/format";
import { EmptyState } from "../common";
import { regionOf, RegionFlag, stripFlags } from "../proxies/regions";
import {
  axisIndices,
  axisLabel,
  DIMS,
  grandTotal,
  monogram,
  PALETTE,
  paletteIndex,
  pctText,
  periodLabel,
  RANGES,
  rankRows,
  tint,
  tooltipAlign,
  type Dim,
  type QueryResult,
  type Range,
  type RankRow,
} from "./model";
import "./stats.css";

export const REQUERY_MS = 20000;
const PLOT_PX = 128;

export function StatsView({ clock = realClock }: { clock?: Clock }) {
  const { t, i18n } = useTranslation("stats");
  const [dim, setDim] = useState<Dim>("domain");
  const [range, setRange] = useState<Range>("7d");
  const [result, setResult] = useState<QueryResult | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let alive = true;
    setLoading(true);
    statsQuery(dim, range).then(
      (r) => {
        if (!alive) return;
        setResult(r as QueryResult);
        setLoading(false);
      },
      () => alive && setLoading(false),
    );
    let timer: unknown;
    const again = () => {
      timer = clock.setTimeout(again, REQUERY_MS);
      statsQuery(dim, range).then(
        (r) => alive && setResult(r as QueryResult),
        () => {},
      );
    };
    timer = clock.setTimeout(again, REQUERY_MS);
    return () => {
      alive = false;
      clock.clearTimeout(timer);
    };
  }, [dim, range, clock]);

  const grand = grandTotal(result);
  const rangeLabel = t(`range.${range}`);
  const toolbar = (
    <div className="st-toolbar">
      <div className="st-pills" role="group" aria-label={t("toolbar.dim")}>
        {DIMS.map((d) => (
          <button key={d} className={d === dim ? "on" : ""} aria-pressed={d === dim} onClick={() => setDim(d)}>
            {t(`dim.${d}`)}
          </button>
        ))}
      </div>
      <div className="st-pills" role="group" aria-label={t("toolbar.range")}>
        {RANGES.map((r) => (
          <button key={r} className={r === range ? "on" : ""} aria-pressed={r === range} onClick={() => setRange(r)}>
            {t(`rangeShort.${r}`)}
          </button>
        ))}
      </div>
    </div>
  );
  let body;
  if (loading && !result) body = <div className="st-loading">{t("loading")}</div>;
  else if (!result || grand === 0) body = <EmptyState icon="▤" title={t("empty.title")} sub={t("empty.sub")} />;
  else {
    const share = (n: number) => Math.round((n / grand) * 100);
    const uniqueKey = { domain: "uniqueDomain", app: "uniqueApp", node: "uniqueNode", rule: "uniqueRule" }[dim];
    body = (
      <>
        <div className="st-kpis">
          <Kpi label={t("kpi.total")} value={formatBytes(grand)} sub={t("kpi.recent", { range: rangeLabel })} accent />
          <Kpi label={t("kpi.down")} value={formatBytes(result.totalDown)} sub={t("kpi.ofTotal", { pct: share(result.totalDown) })} />
          <Kpi label={t("kpi.up")} value={formatBytes(result.totalUp)} sub={t("kpi.ofTotal", { pct: share(result.totalUp) })} />
          <Kpi label={t(`kpi.${uniqueKey}`)} value={(result.uniqueCount ?? 0).toLocaleString(i18n.language)} sub={t("kpi.recent", { range: rangeLabel })} />
        </div>
        <Chart result={result} range={range} rangeLabel={rangeLabel} />
        <div className="st-card">
          <div className="st-card-head">
            <h3>{t("rank.title", { dim: t(`dim.${dim}`) })}</h3>
            <span className="st-dim">{t("rank.total", { bytes: formatBytes(grand) })}</span>
          </div>
          {result.rows.length === 0 ? <p className="st-dim">{t("rank.empty")}</p> : rankRows(result).map((r, i) => <Rank key={r.key} row={r} n={i} dim={dim} />)}
        </div>
      </>
    );
  }
  return (
    <section className="stats-view" data-view-body="stats">
      {toolbar}
      {body}
    </section>
  );
}

function Kpi({ label, value, sub, accent }: { label: string; value: string; sub: string; accent?: boolean }) {
  return (
    <div className="st-kpi">
      <div className="st-kpi-label">{label}</div>
      <div className={`st-kpi-value${accent ? " accent" : ""}`}>{value}</div>
      <div className="st-kpi-sub">{sub}</div>
    </div>
  );
}

function Chart({ result, range, rangeLabel }: { result: QueryResult; range: Range; rangeLabel: string }) {
  const { t } = useTranslation("stats");
  const [hover, setHover] = useState<number | null>(null);
  const series = result.series ?? [];
  const n = series.length;
  const scale = Math.max(1, ...series.map((s) => s.up + s.down));
  const gap = n > 14 ? 3 : 6;
  const labels = new Set(axisIndices(n));
  const h = hover !== null ? series[hover] : null;
  const centre = hover !== null ? (hover + 0.5) / n : 0;
  const align = tooltipAlign(centre);
  return (
    <div className="st-card">
      <div className="st-card-head">
        <h3>{t("chart.title", { range: rangeLabel })}</h3>
        <span className="st-legend">
          <i style={{ background: "var(--accent)" }} /> {t("chart.down")} <i style={{ background: "var(--cyan)" }} /> {t("chart.up")}
        </span>
      </div>
      <div className="st-plot" role="img" aria-label={t("chart.aria")} onMouseLeave={() => setHover(null)}>
        {[25, 50, 75].map((g) => (
          <span key={g} className="st-guide" style={{ top: `${g}%` }} />
        ))}
        <div className="st-cols" style={{ gap }}>
          {series.map((s, i) => (
            <div key={s.bucket} className={`st-col${i === n - 1 ? " current" : ""}`} data-bucket={s.bucket} onMouseEnter={() => setHover(i)}>
              <span className="st-up" style={{ height: (s.up / scale) * PLOT_PX }} />
              <span className={`st-down${n <= 14 ? " glow" : ""}`} style={{ height: s.down > 0 ? Math.max(2, (s.down / scale) * PLOT_PX) : 0 }} />
            </div>
          ))}
        </div>
        {h && (
          <div className={`st-tip ${align}`} role="tooltip" style={{ left: `${centre * 100}%` }}>
            <div className="st-tip-title">
              {periodLabel(range, h.bucket)}
              {hover === n - 1 ? ` · ${t("chart.inProgress")}` : ""}
            </div>
            <div>
              <i style={{ background: "var(--accent)" }} /> {t("chart.down")} {formatBytes(h.down)}
            </div>
            <div>
              <i style={{ background: "var(--cyan)" }} /> {t("chart.up")} {formatBytes(h.up)}
            </div>
            <div className="st-tip-total">
              {t("chart.total")} {formatBytes(h.up + h.down)}
            </div>
          </div>
        )}
      </div>
      <div className="st-axis">
        {series.map((s, i) => (
          <span key={s.bucket} className={i === 0 ? "first" : i === n - 1 ? "last" : ""}>
            {labels.has(i) ? axisLabel(range, s.bucket) : ""}
          </span>
        ))}
      </div>
    </div>
  );
}

function Rank({ row, n, dim }: { row: RankRow; n: number; dim: Dim }) {
  const { t } = useTranslation("stats");
  const colour = tint(dim, row.key);
  const region = dim === "node" && !row.synthetic ? regionOf(row.key) : null;
  const [num, unit] = formatBytes(row.total).split(" ");
  let icon = null;
  if (dim !== "rule") {
    if (region) icon = <span className="st-icon"><RegionFlag code={region} /></span>;
    else if (row.synthetic) icon = <span className="st-icon list">☰</span>;
    else
      icon = (
        <span className="st-icon mono" style={{ background: colour ?? PALETTE[paletteIndex(row.key)] }}>
          {monogram(row.key)}
        </span>
      );
  }
  let name;
  if (row.synthetic) name = <span title={t(row.synthetic === "other" ? "row.otherHint" : "row.unclassifiedHint")}>{t(row.synthetic === "other" ? "row.other" : "row.unclassified")}</span>;
  else if (dim === "node") name = <span>{stripFlags(row.key)}</span>;
  else if (dim === "rule") name = <span className="st-pill" style={{ color: colour ?? undefined, borderColor: colour ?? undefined }}>{row.key}</span>;
  else name = <span className="st-ellipsis">{row.key}</span>;
  return (
    <div className={`st-rank${row.synthetic ? " synthetic" : ""}`} data-key={row.key}>
      <span className="st-num">{row.synthetic ? "·" : n + 1}</span>
      <span className="st-name">
        {icon}
        {name}
      </span>
      <span className="st-bar">
        <span style={{ width: `${row.barPct}%` }} />
      </span>
      <span className="st-pct">{pctText(row.pct)}</span>
      <span className="st-bytes">
        <span>{num}</span>
        <span className="st-unit">{unit}</span>
      </span>
    </div>
  );
}
