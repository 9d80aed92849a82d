// The account view's small rules.
import { formatMoney, initials } from "../state/format";
import type { DeviceRecord } from "../session/service";

export const ONLINE_WINDOW_S = 300;
export const DEFAULT_DEVICE_LIMIT = 5;

export const initialsOf = (email: string | null | undefined) => (email ? initials(email) : "··");
export const money = (cents: number | null | undefined) => (typeof cents === "number" && Number.isFinite(cents) ? formatMoney(cents) : "—");

export const isOnline = (d: DeviceRecord, nowS: number) =>
  !!d.is_current || (typeof d.last_seen_at === "number" && nowS - d.last_seen_at < ONLINE_WINDOW_S);

// The key and count of the last-seen text.
export function lastSeen(lastSeenAt: number | null | undefined, nowS: number): { key: string; count?: number } {
  if (typeof lastSeenAt !== "number") return { key: "devices.lastSeen.never" };
  const s = nowS - lastSeenAt;
  if (s < 60) return { key: "devices.lastSeen.justNow" };
  if (s < 3600) return { key: "devices.lastSeen.minutes", count: Math.floor(s / 60) };
  if (s < 86400) return { key: "devices.lastSeen.hours", count: Math.floor(s / 3600) };
  if (s < 2592000) return { key: "devices.lastSeen.days", count: Math.floor(s / 86400) };
  if (s < 31536000) return { key: "devices.lastSeen.months", count: Math.floor(Math.floor(s / 86400) / 30) };
  return { key: "devices.lastSeen.longAgo" };
}

export function deviceLimit(cfg: { device_limit?: unknown }): number {
  return typeof cfg.device_limit === "number" && Number.isFinite(cfg.device_limit) ? cfg.device_limit : DEFAULT_DEVICE_LIMIT;
}

export type DeviceIcon = "phone" | "desktop" | "laptop";
export function deviceIcon(d: DeviceRecord): DeviceIcon {
  if (d.platform === "ios" || d.platform === "android") return "phone";
  if (d.platform === "desktop") return /windows|linux/i.test(d.os ?? "") ? "desktop" : "laptop";
  return "laptop";
}
