// The logs view's data: entries built from the engine's log events, the
// bounded buffers, the engine-level table and the process-wide list that
// outlives the view.
export type Level = "debug" | "info" | "warn" | "error";
export type Kind = "CONN" | "DNS" | "SYS";
export interface LogEntry {
  id: number;
  t: string;
  level: Level;
  type: Kind;
  msg: string;
}
export interface LogEvent {
  level?: unknown;
  kind?: unknown;
  msg?: unknown;
}

export const LIMIT = 600;
export const FLUSH_MS = 100;

let counter = 0;
const two = (n: number) => String(n).padStart(2, "0");

export function toEntry(e: LogEvent | null | undefined, now: number): LogEntry {
  const d = new Date(now);
  const level = e?.level === "debug" || e?.level === "warn" || e?.level === "error" ? e.level : "info";
  const type = e?.kind === "CONN" || e?.kind === "DNS" ? e.kind : "SYS";
  return { id: ++counter, t: `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`, level, type, msg: typeof e?.msg === "string" ? e.msg : String(e?.msg ?? "") };
}

// Newest first: the fresh items go in front, the oldest fall off the end.
export const prepend = <T,>(front: readonly T[], list: readonly T[], limit = LIMIT): T[] => [...front, ...list].slice(0, limit);

export type KindOption = "all" | "conn" | "dns" | "sys";
export type LevelOption = "all" | Level;
export interface LevelPlan {
  stream: "debug" | "info" | "warning" | "error" | null;
  kinds: KindOption[];
  levels: LevelOption[];
}

const INFO: LevelPlan = { stream: "info", kinds: ["all", "conn", "sys"], levels: ["all", "info", "warn", "error"] };
export function levelPlan(engineLevel: unknown): LevelPlan {
  switch (engineLevel) {
    case "debug":
      return { stream: "debug", kinds: ["all", "conn", "dns", "sys"], levels: ["all", "debug", "info", "warn", "error"] };
    case "warn":
    case "warning":
      return { stream: "warning", kinds: ["all", "conn", "sys"], levels: ["all", "warn", "error"] };
    case "error":
      return { stream: "error", kinds: ["all", "sys"], levels: ["all", "error"] };
    case "silent":
      return { stream: null, kinds: ["all"], levels: ["all"] };
    default:
      return INFO;
  }
}

export function passes(e: LogEntry, kind: KindOption, level: LevelOption, search: string): boolean {
  if (kind !== "all" && kind.toUpperCase() !== e.type) return false;
  if (level !== "all" && level !== e.level) return false;
  if (!search) return true;
  const s = search.toLowerCase();
  return e.msg.toLowerCase().includes(s) || e.type.toLowerCase().includes(s);
}

export function levelCounts(entries: readonly LogEntry[], kind: KindOption): Record<LevelOption, number> {
  const out: Record<LevelOption, number> = { all: 0, debug: 0, info: 0, warn: 0, error: 0 };
  for (const e of entries) {
    if (kind !== "all" && kind.toUpperCase() !== e.type) continue;
    out[e.level]++;
    out.all++;
  }
  return out;
}

// The list kept while the view is closed; sign-out empties it.
let kept: LogEntry[] = [];
export const keptEntries = () => kept;
export const keepEntries = (list: LogEntry[]) => void (kept = list);
export const clearLogEntries = () => void (kept = []);
