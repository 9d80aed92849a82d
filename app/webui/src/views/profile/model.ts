// What the profile view derives from the subscription data and the synced
// configuration text: figures, the configuration counts and the line diff.
import { suspensionEnd, type SubscriptionData } from "../../subscription/derived";

export const MAX_DIFF_CELLS = 4_000_000;
export const DIFF_CONTEXT = 3;
export const MIN_FOLD = 8;

export type ViewState = "loading" | "unknown" | "no-sub" | "ready";
export function viewState(loading: boolean, data: SubscriptionData | null | undefined, storeError: boolean): ViewState {
  if (loading) return "loading";
  if (data) return data.plan ? "ready" : "no-sub";
  return storeError ? "unknown" : "no-sub";
}

export type Tone = "normal" | "warn" | "critical";
export function traffic(d: SubscriptionData) {
  const used = (d.u ?? 0) + (d.d ?? 0);
  const total = (d.quota_bytes ?? 0) + (d.temp_quota_bytes ?? 0);
  if (total <= 0) return { used, total, ratio: 0, fill: 0, tone: "normal" as Tone };
  const ratio = used / total;
  const tone: Tone = d.is_traffic_depleted || ratio >= 1 ? "critical" : ratio >= 0.8 ? "warn" : "normal";
  return { used, total, ratio, fill: Math.min(1, Math.max(0, ratio)), tone };
}

// Cut, not rounded, below 100 %; so 85.67 % reads 85.6%.
export function percentText(ratio: number): string {
  if (ratio >= 1) return `${Math.round(ratio * 100)}%`;
  const tenths = Math.floor(Math.round(ratio * 100000) / 100) / 10;
  return `${tenths.toFixed(1)}%`;
}

const two = (n: number) => String(n).padStart(2, "0");
export const ymd = (dt: Date) => `${dt.getFullYear()}-${two(dt.getMonth() + 1)}-${two(dt.getDate())}`;

export function expiry(d: SubscriptionData, nowMs: number): { text: "noExpiry" | "dash" | "date"; date?: string; days: number | null } {
  if (!d.expired_at) return { text: d.plan ? "noExpiry" : "dash", days: null };
  const ms = d.expired_at * 1000;
  return { text: "date", date: ymd(new Date(ms)), days: Math.max(0, Math.ceil((ms - nowMs) / 86_400_000)) };
}

// The suspension's end as this view words it.
export function recoveryText(recoveryAt: number | null | undefined, nowMs: number, t: (k: string, o?: Record<string, unknown>) => string): string | null {
  const e = suspensionEnd(recoveryAt, nowMs);
  if (!e) return null;
  if (e.kind === "permanent") return t("suspend.permanent");
  if (e.kind === "soon") return t("suspend.shortly");
  return t(e.kind === "minutes" ? "suspend.inMinutes" : e.kind === "hours" ? "suspend.inHours" : "suspend.inDays", { count: e.count });
}

export const suspendReasonKey = (type: unknown) => (type === 0 ? "suspend.reason0" : type === 1 ? "suspend.reason1" : "suspend.reasonOther");

export function relativeTime(ms: number | null | undefined, nowMs: number, t: (k: string, o?: Record<string, unknown>) => string): string {
  if (ms === null || ms === undefined) return "—";
  const s = Math.max(0, Math.floor((nowMs - ms) / 1000));
  if (s < 5) return t("time.justNow");
  if (s < 60) return t("time.secondsAgo", { count: s });
  if (s < 3600) return t("time.minutesAgo", { count: Math.floor(s / 60) });
  if (s < 86400) return t("time.hoursAgo", { count: Math.floor(s / 3600) });
  return t("time.daysAgo", { count: Math.floor(s / 86400) });
}

const SECTION = /^[A-Za-z0-9_-]+:/;
const RULE_ITEM = /^\s*-(\s|$)/;
const NAME_ITEM = /^\s*-\s*\{?\s*name\s*:/;

// One pass over the text, without a YAML parser.
export function countConfig(text: string): { proxies: number; groups: number; rules: number; lines: number } {
  let proxies = 0;
  let groups = 0;
  let rules = 0;
  let section = "";
  let lines = 0;
  let start = 0;
  const n = text.length;
  // Lines as a split at line feeds gives them (none for an empty text).
  for (let more = n > 0; more; ) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = n;
    more = end < n;
    const line = text.slice(start, end);
    lines++;
    start = end + 1;
    if (/^\s*#/.test(line)) continue;
    const c = line.charCodeAt(0);
    if (line.length > 0 && c !== 45 /* - */ && c !== 32 && c !== 9 && SECTION.test(line)) {
      const key = line.slice(0, line.indexOf(":"));
      section = key === "proxies" || key === "proxy-groups" || key === "rules" ? key : "";
      continue;
    }
    if (section === "rules") {
      if (RULE_ITEM.test(line)) rules++;
    } else if (section === "proxies") {
      if (NAME_ITEM.test(line)) proxies++;
    } else if (section === "proxy-groups") {
      if (NAME_ITEM.test(line)) groups++;
    }
  }
  return { proxies, groups, rules, lines };
}

export const splitLines = (text: string) => (text === "" ? [] : text.split("\n"));

export interface DiffRow {
  kind: "same" | "add" | "del" | "fold";
  a: number | null;
  b: number | null;
  text: string;
  count?: number;
}
export type DiffResult =
  | { kind: "missing"; which: "both" | "disk" | "raw" }
  | { kind: "tooLarge" }
  | { kind: "ok"; rows: DiffRow[]; added: number; removed: number; unchanged: number; totalLines: number };

// Longest-common-subsequence over whole lines, from the raw text A to the
// disk text B; the table lives in one typed array.
export function lineDiff(a: string | null | undefined, b: string | null | undefined): DiffResult {
  if ((a === null || a === undefined) && (b === null || b === undefined)) return { kind: "missing", which: "both" };
  if (b === null || b === undefined) return { kind: "missing", which: "disk" };
  if (a === null || a === undefined) return { kind: "missing", which: "raw" };
  const A = splitLines(a);
  const B = splitLines(b);
  const n = A.length;
  const m = B.length;
  if (n * m > MAX_DIFF_CELLS) return { kind: "tooLarge" };
  // Lines become small integers so the inner loop compares numbers.
  const ids = new Map<string, number>();
  const idOf = (s: string) => {
    let v = ids.get(s);
    if (v === undefined) ids.set(s, (v = ids.size));
    return v;
  };
  const ai = Int32Array.from(A, idOf);
  const bi = Int32Array.from(B, idOf);
  // table[i][j] = LCS of A[i..] and B[j..]; (n+1) × (m+1) cells.
  const w = m + 1;
  const cells = (n + 1) * w;
  const table = Math.min(n, m) < 0xffff ? new Uint16Array(cells) : new Uint32Array(cells);
  for (let i = n - 1; i >= 0; i--) {
    const row = i * w;
    const next = row + w;
    const x = ai[i];
    for (let j = m - 1; j >= 0; j--) {
      if (x === bi[j]) table[row + j] = table[next + j + 1] + 1;
      else {
        const down = table[next + j];
        const right = table[row + j + 1];
        table[row + j] = down > right ? down : right;
      }
    }
  }
  const walk: DiffRow[] = [];
  let i = 0;
  let j = 0;
  let added = 0;
  let removed = 0;
  let unchanged = 0;
  while (i < n || j < m) {
    if (i < n && j < m && ai[i] === bi[j]) {
      walk.push({ kind: "same", a: i + 1, b: j + 1, text: A[i] });
      i++;
      j++;
      unchanged++;
    } else if (j < m && (i >= n || table[i * w + j + 1] >= table[(i + 1) * w + j])) {
      walk.push({ kind: "add", a: null, b: j + 1, text: B[j] });
      j++;
      added++;
    } else {
      walk.push({ kind: "del", a: i + 1, b: null, text: A[i] });
      i++;
      removed++;
    }
  }
  const totalLines = Math.max(n, m);
  if (added === 0 && removed === 0) {
    const rows: DiffRow[] = walk.length ? [{ kind: "fold", a: null, b: null, text: "", count: walk.length }] : [];
    return { kind: "ok", rows, added, removed, unchanged, totalLines };
  }
  const shown = new Uint8Array(walk.length);
  for (let k = 0; k < walk.length; k++) {
    if (walk[k].kind === "same") continue;
    const lo = Math.max(0, k - DIFF_CONTEXT);
    const hi = Math.min(walk.length - 1, k + DIFF_CONTEXT);
    for (let q = lo; q <= hi; q++) shown[q] = 1;
  }
  const rows: DiffRow[] = [];
  let k = 0;
  while (k < walk.length) {
    if (shown[k]) {
      rows.push(walk[k++]);
      continue;
    }
    let e = k;
    while (e < walk.length && !shown[e]) e++;
    if (e - k >= MIN_FOLD) rows.push({ kind: "fold", a: null, b: null, text: "", count: e - k });
    else for (let q = k; q < e; q++) rows.push(walk[q]);
    k = e;
  }
  return { kind: "ok", rows, added, removed, unchanged, totalLines };
}

export const utf8Size = (text: string) => new TextEncoder().encode(text).length;

// A YAML line's key for colouring: indentation, an optional "- ", a key
// and ":".
const KEY_LINE = /^(\s*(?:-\s)?)([^\s:#][^:]*?)(:)(.*)$/;
export function yamlLineParts(line: string): { kind: "comment" } | { kind: "key"; lead: string; key: string; rest: string } | { kind: "plain" } {
  if (/^\s*#/.test(line)) return { kind: "comment" };
  const m = KEY_LINE.exec(line);
  if (m && (m[4] === "" || m[4].startsWith(" "))) return { kind: "key", lead: m[1], key: m[2], rest: m[3] + m[4] };
  return { kind: "plain" };
}
