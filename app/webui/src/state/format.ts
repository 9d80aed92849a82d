// Number formats of the shell and the views (1024-based units).
const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

function scaled(n: number): [number, number] {
  let i = 0;
  while (i < UNITS.length - 1 && Math.abs(n) >= 1024 ** (i + 1)) i++;
  return [n / 1024 ** i, i];
}

export function formatBytes(n: number): string {
  const [v, i] = scaled(n);
  if (i === 0) return `${Math.trunc(n)} B`;
  return `${v.toFixed(i <= 2 ? 1 : 2)} ${UNITS[i]}`;
}

export const formatBytesOrDash = (n: number | null | undefined) => (n === null || n === undefined ? "—" : formatBytes(n));

export function formatRate(n: number): string {
  const [v, i] = scaled(n);
  const unit = `${UNITS[i]}/s`;
  if (i === 0) return `${Math.round(n)} ${unit}`;
  return `${v.toFixed(i <= 2 ? 1 : 2)} ${unit}`;
}

// The sidebar orb: one letter, B and K without decimals.
export function formatCompactRate(n: number): string {
  const [v, i] = scaled(n);
  const letter = ["B", "K", "M", "G", "T", "P"][i];
  return `${i <= 1 ? Math.round(v) : v.toFixed(1)}${letter}`;
}

export function formatDuration(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  const two = (x: number) => String(x).padStart(2, "0");
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

export function latencyClass(ms: number | null | undefined): "lat-good" | "lat-mid" | "lat-bad" {
  if (!ms || ms <= 0) return "lat-bad";
  if (ms < 300) return "lat-good";
  if (ms <= 800) return "lat-mid";
  return "lat-bad";
}

// Keys under the caller's prefix: justNow, minutesAgo {min}, hoursAgo {hr},
// daysAgo {day}.
export function formatRelative(
  ms: number | null | undefined,
  now: number,
  t: (key: string, vars?: Record<string, unknown>) => string,
  prefix: string,
  locale?: string,
): string {
  if (ms === null || ms === undefined) return "—";
  const diff = now - ms;
  if (diff < 60_000) return t(`${prefix}.justNow`);
  const min = Math.floor(diff / 60_000);
  if (min < 60) return t(`${prefix}.minutesAgo`, { min });
  const hr = Math.floor(min / 60);
  if (hr < 24) return t(`${prefix}.hoursAgo`, { hr });
  const day = Math.floor(hr / 24);
  if (day < 30) return t(`${prefix}.daysAgo`, { day });
  return new Date(ms).toLocaleDateString(locale);
}

export const formatMoney = (cents: number) => `¥${(cents / 100).toFixed(2)}`;

export function initials(email: string | null | undefined): string {
  const local = (email ?? "").split("@")[0];
  const parts = local.split(/[._\-+]/).filter(Boolean);
  if (parts.length >= 2) return (parts[0][0] + parts[1][0]).toUpperCase();
  if (parts.length === 1) {
    const p = parts[0];
    return (p.length === 1 ? p + p : p.slice(0, 2)).toUpperCase();
  }
  return "US";
}
