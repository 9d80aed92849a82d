// The sign-in screens' rules that need no screen.
export const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const isEmail = (s: string) => EMAIL_RE.test(s);

export interface SignInError {
  code?: string;
  message: string;
  retryAt?: number;
  deviceLimit?: number;
  deviceCount?: number;
}

// Shown when failed attempts reach max − 2 (at least 1) and no countdown
// runs.
export function attemptWarning(failed: number, maxAttempts: unknown, windowSeconds: unknown) {
  const max = Math.max(1, typeof maxAttempts === "number" && Number.isFinite(maxAttempts) ? maxAttempts : 5);
  const w = typeof windowSeconds === "number" && Number.isFinite(windowSeconds) ? windowSeconds : 300;
  const minutes = Math.max(1, Math.ceil(w / 60));
  if (failed < Math.max(1, max - 2)) return null;
  const remaining = Math.max(0, max - failed);
  return remaining > 0 ? { key: "login.attemptsRemaining", vars: { count: remaining, minutes } } : { key: "login.attemptsLast", vars: { minutes } };
}

// "m:ss" from a minute up, "Ns" below.
export function formatCountdown(secs: number): string {
  if (secs >= 60) return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, "0")}`;
  return `${secs}s`;
}

export function deviceLimitKnown(e: SignInError) {
  return e.deviceLimit !== undefined && e.deviceCount !== undefined && e.deviceCount <= e.deviceLimit;
}

export interface BrandStats {
  nodes: number | null;
  regions: number | null;
  regionChips: { flag: string; name: string }[];
}
export const BRAND_STATS_KEY = "veltrane.brand-stats";

// The guest configuration wins where it has a figure, else the last figures
// kept; known figures are written back.
export function brandStats(cfg: Record<string, unknown>, storage: Storage | null = safeStorage()): BrandStats {
  let kept: Partial<BrandStats> = {};
  try {
    const raw = storage?.getItem(BRAND_STATS_KEY);
    if (raw) kept = JSON.parse(raw) ?? {};
  } catch {
    kept = {};
  }
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const chips = Array.isArray(cfg.region_samples)
    ? (cfg.region_samples as { name?: unknown; flag?: unknown }[])
        .filter((c) => c && typeof c.name === "string" && c.name !== "")
        .map((c) => ({ flag: typeof c.flag === "string" ? c.flag : "", name: c.name as string }))
    : [];
  const out: BrandStats = {
    nodes: num(cfg.node_count) ?? num(kept.nodes),
    regions: num(cfg.region_count) ?? num(kept.regions),
    regionChips: chips.length ? chips : Array.isArray(kept.regionChips) ? kept.regionChips : [],
  };
  if (out.nodes !== null || out.regions !== null || out.regionChips.length) {
    try {
      storage?.setItem(BRAND_STATS_KEY, JSON.stringify(out));
    } catch {
      // Only a convenience.
    }
  }
  return out;
}

function safeStorage(): Storage | null {
  try {
    return localStorage;
  } catch {
    return null;
  }
}
