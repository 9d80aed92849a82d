// The statistics view's arithmetic: ranking rows, monograms, chart labels.
export type Dim = "domain" | "app" | "node" | "rule";
export type Range = "24h" | "7d" | "30d" | "90d";
export const DIMS: Dim[] = ["domain", "app", "node", "rule"];
export const RANGES: Range[] = ["24h", "7d", "30d", "90d"];

export interface QueryResult {
  totalUp: number;
  totalDown: number;
  uniqueCount: number;
  rows: { key: string; up: number; down: number }[];
  series: { bucket: number; up: number; down: number }[];
}
export interface RankRow {
  key: string;
  up: number;
  down: number;
  total: number;
  pct: number;
  barPct: number;
  synthetic: "other" | "unclassified" | null;
}

export const grandTotal = (r: QueryResult | null) => (r ? (Number(r.totalUp) || 0) + (Number(r.totalDown) || 0) : 0);

export function rankRows(r: QueryResult): RankRow[] {
  const grand = grandTotal(r);
  const rows = r.rows ?? [];
  const max = Math.max(0, ...rows.map((x) => x.up + x.down));
  return rows.map((x) => {
    const total = x.up + x.down;
    return {
      key: x.key,
      up: x.up,
      down: x.down,
      total,
      pct: grand ? (total / grand) * 100 : 0,
      barPct: max ? (total / max) * 100 : 0,
      synthetic: x.key === "__other__" ? "other" : x.key === "__unclassified__" ? "unclassified" : null,
    };
  });
}

export function monogram(key: string): string {
  const rest = key.replace(/^www\./i, "").replace(/[^\p{L}\p{N}]/gu, "");
  return rest ? Array.from(rest).slice(0, 2).join("").toUpperCase() : Array.from(key)[0] ?? "";
}

export const PALETTE = ["var(--accent)", "var(--cyan)", "var(--magenta)", "var(--orange)", "var(--green)", "var(--red)", "var(--fg-2)"];
export function paletteIndex(key: string): number {
  let h = 0;
  for (let i = 0; i < key.length; i++) h = (Math.imul(h, 31) + key.charCodeAt(i)) >>> 0;
  return h % 7;
}
export function tint(dim: Dim, key: string): string | null {
  if (key === "DIRECT") return "var(--cyan)";
  if (key === "REJECT") return "var(--red)";
  return dim === "rule" ? "var(--accent)" : null;
}

const md = (d: Date) => `${d.getMonth() + 1}/${d.getDate()}`;
const hh = (d: Date) => `${String(d.getHours()).padStart(2, "0")}:00`;

export function periodLabel(range: Range, bucket: number): string {
  const d = new Date(bucket * 1000);
  if (range === "24h") return `${md(d)} ${hh(d)}`;
  if (range === "90d") {
    const end = new Date(d);
    end.setDate(end.getDate() + 6);
    return `${md(d)} – ${md(end)}`;
  }
  return md(d);
}

export const axisLabel = (range: Range, bucket: number) => (range === "24h" ? hh(new Date(bucket * 1000)) : md(new Date(bucket * 1000)));

export function axisIndices(n: number): number[] {
  if (n === 0) return [];
  const k = Math.max(1, Math.ceil(n / 6));
  const out = new Set<number>([0, n - 1]);
  for (let i = 0; i < n; i += k) out.add(i);
  return [...out].sort((a, b) => a - b);
}

export function tooltipAlign(centreFraction: number): "left" | "right" | "centre" {
  return centreFraction < 0.15 ? "left" : centreFraction > 0.85 ? "right" : "centre";
}

// The choices of a setting, with a current value from elsewhere added.
export function choices(base: readonly number[], current: number): number[] {
  return base.includes(current) ? [...base] : [...base, current].sort((a, b) => a - b);
}
export const POLL_CHOICES = [1, 2, 3, 5, 10];
export const FLUSH_CHOICES = [5, 15, 30, 60, 120, 300];
export const TOPN_CHOICES = [10, 15, 20, 50, 100];

export const pctText = (p: number) => `${p.toFixed(1)}%`;
