// Connection rows worked out from the engine's snapshots: rates from byte
// deltas, a bounded history of what closed, and rows the user closed kept
// hidden for a few polls.
export interface Snapshot {
  uploadTotal?: number;
  downloadTotal?: number;
  connections?: RawConnection[] | null;
}
export interface RawConnection {
  id: string;
  metadata?: Partial<Record<"process" | "host" | "destinationIP" | "network" | "type" | "sourceIP", string>> & { sourcePort?: string | number };
  rule?: string;
  rulePayload?: string;
  chains?: string[];
  start?: string;
  upload?: number;
  download?: number;
}
export interface Row {
  id: string;
  app: string;
  host: string;
  net: "tcp" | "udp";
  type: string;
  rule: string;
  chain: string[];
  sourceIP: string;
  sourcePort: number;
  start: number;
  upload: number;
  download: number;
  uploadSpeed: number;
  downloadSpeed: number;
  isActive: boolean;
}
export interface ConnStore {
  active: Row[];
  closed: Row[];
  totals: { up: number; down: number };
  lastTick: number;
  closing: Map<string, number>;
}

export const HISTORY_LIMIT = 80;
export const HIDDEN_POLLS = 3;
const RATE_WINDOW_MS = 5000;

export const emptyStore = (): ConnStore => ({ active: [], closed: [], totals: { up: 0, down: 0 }, lastTick: 0, closing: new Map() });

export function rowOf(c: RawConnection, now: number): Row {
  const m = c.metadata ?? {};
  const port = Number(m.sourcePort);
  const start = Date.parse(c.start ?? "");
  return {
    id: c.id,
    app: m.process || "unknown",
    host: m.host || m.destinationIP || "—",
    net: m.network === "udp" ? "udp" : "tcp",
    type: m.type ?? "",
    rule: c.rulePayload ? `${c.rule ?? ""},${c.rulePayload}` : (c.rule ?? ""),
    chain: [...(c.chains ?? [])].reverse(),
    sourceIP: m.sourceIP ?? "",
    sourcePort: Number.isFinite(port) && String(m.sourcePort ?? "").trim() !== "" ? port : 0,
    start: Number.isFinite(start) ? start : now,
    upload: Number(c.upload) || 0,
    download: Number(c.download) || 0,
    uploadSpeed: 0,
    downloadSpeed: 0,
    isActive: true,
  };
}

const ended = (r: Row): Row => ({ ...r, isActive: false, uploadSpeed: 0, downloadSpeed: 0 });

export function applySnapshot(s: ConnStore, snap: Snapshot | null | undefined, now: number): ConnStore {
  const elapsed = s.lastTick ? now - s.lastTick : 0;
  const rated = elapsed > 0 && elapsed <= RATE_WINDOW_MS;
  const secs = Math.max(0.25, elapsed / 1000);
  const closing = new Map(s.closing);
  const returned = new Set<string>();
  const previous = new Map(s.active.map((r) => [r.id, r]));
  const list = snap?.connections ?? [];
  const seen = new Set<string>();
  const active: Row[] = [];
  for (const c of list) {
    seen.add(c.id);
    const left = closing.get(c.id);
    if (left !== undefined) {
      if (left > 0) {
        closing.set(c.id, left - 1);
        continue;
      }
      closing.delete(c.id);
      returned.add(c.id);
    }
    const row = rowOf(c, now);
    const before = previous.get(c.id);
    if (rated && before) {
      row.uploadSpeed = Math.max(0, row.upload - before.upload) / secs;
      row.downloadSpeed = Math.max(0, row.download - before.download) / secs;
    }
    active.push(row);
  }
  for (const id of [...closing.keys()]) if (!seen.has(id)) closing.delete(id);
  const gone = s.active.filter((r) => !seen.has(r.id)).map(ended);
  const closed = [...gone, ...s.closed].slice(0, HISTORY_LIMIT).filter((r) => !returned.has(r.id));
  return { active, closed, totals: { up: Number(snap?.uploadTotal) || 0, down: Number(snap?.downloadTotal) || 0 }, lastTick: now, closing };
}

export function closeRows(s: ConnStore, ids: readonly string[]): ConnStore {
  const want = new Set(ids);
  const moving = s.active.filter((r) => want.has(r.id));
  if (moving.length === 0) return s;
  const closing = new Map(s.closing);
  for (const id of ids) closing.set(id, HIDDEN_POLLS);
  return {
    ...s,
    active: s.active.filter((r) => !want.has(r.id)),
    closed: [...moving.map(ended), ...s.closed].slice(0, HISTORY_LIMIT),
    closing,
  };
}

export function removeHistory(s: ConnStore, ids: readonly string[]): ConnStore {
  const drop = new Set(ids);
  const closing = new Map(s.closing);
  for (const id of ids) closing.delete(id);
  return { ...s, closed: s.closed.filter((r) => !drop.has(r.id)), closing };
}

// A poll that failed: the rows go, without entering the history.
export const failedPoll = (s: ConnStore): ConnStore => (s.active.length ? { ...s, active: [] } : s);

export type SortKey = "downloadSpeed" | "uploadSpeed" | "download" | "upload" | "time" | "host" | "app";
export const SORT_KEYS: SortKey[] = ["downloadSpeed", "uploadSpeed", "download", "upload", "time", "host", "app"];

export function matches(r: Row, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (!q) return true;
  return [r.host, r.app, r.rule, r.chain.join(" "), r.type].join(" ").toLowerCase().includes(q);
}

export function shownRows(rows: readonly Row[], search: string, key: SortKey, dir: "asc" | "desc"): Row[] {
  const list = rows.filter((r) => matches(r, search));
  const cmp = (a: Row, b: Row) => {
    if (key === "host" || key === "app") return a[key].localeCompare(b[key]);
    const x = key === "time" ? a.start : a[key];
    const y = key === "time" ? b.start : b[key];
    return x - y;
  };
  return list.sort((a, b) => (dir === "desc" ? -cmp(a, b) : cmp(a, b)));
}

export interface AppLook {
  label: string;
  colour: string;
  name: string;
}
const KNOWN: Record<string, [string, string, string]> = {
  "Code Helper": ["VS", "#5ce1ff", "Code"],
  "Google Chrome": ["Ch", "#ffb45c", "Chrome"],
  Arc: ["Ar", "#ff7ad8", "Arc"],
  Spotify: ["Sp", "#46e391", "Spotify"],
  Discord: ["Dc", "#a8a0ff", "Discord"],
  Slack: ["Sl", "#ff7ad8", "Slack"],
  Telegram: ["Tg", "#5ce1ff", "Telegram"],
  Figma: ["Fg", "#c97bff", "Figma"],
  Linear: ["Ln", "#8b9eff", "Linear"],
  "Steam Helper": ["St", "#5ce1ff", "Steam"],
  Cursor: ["Cu", "#b8ff5c", "Cursor"],
  Zoom: ["Zm", "#5ce1ff", "Zoom"],
  WeChat: ["Wx", "#46e391", "WeChat"],
  mDNSResponder: ["mD", "#8088a0", "mDNS"],
  iCloud: ["iC", "#c9ced9", "iCloud"],
  Notion: ["No", "#c9ced9", "Notion"],
  "Brave Browser": ["Br", "#ffb45c", "Brave"],
  TimeMachine: ["TM", "#46e391", "Time Machine"],
  "Activity Monitor": ["Am", "#8088a0", "system"],
};
export function appLook(process: string): AppLook {
  const k = Object.prototype.hasOwnProperty.call(KNOWN, process) ? KNOWN[process] : null;
  return k ? { label: k[0], colour: k[1], name: k[2] } : { label: process.slice(0, 2), colour: "#8088a0", name: process };
}

export function chainColour(chain: readonly string[]): string {
  const last = chain[chain.length - 1];
  return last === "DIRECT" ? "var(--cyan)" : last === "REJECT" ? "var(--red)" : "var(--accent)";
}

// Whole seconds since the start: "42s", "5m 3s".
export function duration(start: number, now: number): string {
  const s = Math.max(0, Math.floor((now - start) / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${s % 60}s`;
}

export function ago(start: number, now: number): { unit: "seconds" | "minutes" | "hours" | "days"; count: number } {
  const s = Math.max(0, Math.floor((now - start) / 1000));
  if (s < 60) return { unit: "seconds", count: s };
  if (s < 3600) return { unit: "minutes", count: Math.floor(s / 60) };
  if (s < 86400) return { unit: "hours", count: Math.floor(s / 3600) };
  return { unit: "days", count: Math.floor(s / 86400) };
}

// The last distinct download rates a card was given.
export const SPARK_POINTS = 24;
export function pushSpark(points: readonly number[], v: number): number[] {
  if (points.length && points[points.length - 1] === v) return points as number[];
  return [...points, v].slice(-SPARK_POINTS);
}
export function sparkPath(points: readonly number[], w = 60, h = 16): string {
  const max = Math.max(1, ...points);
  return points.map((p, i) => `${i ? "L" : "M"}${((i / (points.length - 1)) * w).toFixed(1)} ${(h - (p / max) * h).toFixed(1)}`).join(" ");
}
