// What the screens show of the subscription, each a pure function of the
// application's subscription data.
export interface SubscriptionData {
  plan?: { id?: number; name?: string; price_types?: number[] } | null;
  is_available?: boolean;
  is_traffic_depleted?: boolean;
  is_expired?: boolean;
  is_suspend?: boolean;
  expired_at?: number | null;
  reset_day?: number | null;
  u?: number;
  d?: number;
  quota_bytes?: number;
  temp_quota_bytes?: number;
  recovery_at?: number | null;
}
export interface Snapshot {
  data: SubscriptionData | null;
  last_checked_at_ms?: number | null;
  last_error?: string | null;
}

export type BlockReason = "no-sub" | "suspended" | "expired" | "depleted" | "inactive" | null;

export const isUsable = (d: SubscriptionData | null | undefined): boolean =>
  !!d && !!d.is_available && !d.is_traffic_depleted && !d.is_suspend;

export function blockReason(loading: boolean, d: SubscriptionData | null | undefined, syncError?: string | null): BlockReason {
  if (loading || !d) return null;
  if (!d.plan) return "no-sub";
  if (d.is_suspend) return "suspended";
  if (d.is_expired) return "expired";
  if (d.is_traffic_depleted) return "depleted";
  if (!d.is_available || syncError === "subscription not available") return "inactive";
  return null;
}

// Open while loading; closed without data or with a block reason.
export const gateOpen = (loading: boolean, d: SubscriptionData | null | undefined) => loading || (!!d && blockReason(false, d) === null);

export function planFlags(d: SubscriptionData) {
  const noSubscription = !d.plan;
  const isPackage = !!d.plan && !d.expired_at;
  const periodic = !!d.plan && !isPackage;
  const total = (d.quota_bytes ?? 0) + (d.temp_quota_bytes ?? 0);
  const usedShare = total > 0 ? ((d.u ?? 0) + (d.d ?? 0)) / total : 0;
  const showTrafficReset = periodic && usedShare >= 0.8 && !d.is_expired;
  const types = d.plan?.price_types ?? [];
  return {
    noSubscription,
    isPackage,
    periodic,
    usedShare,
    showTrafficReset,
    showResetButton: showTrafficReset && types.includes(3),
    showTempQuotaButton: showTrafficReset && types.includes(4),
  };
}

const two = (n: number) => String(n).padStart(2, "0");
export function resetDate(d: SubscriptionData, today: Date = new Date()): { days: number; date: string } | null {
  if (!(typeof d.reset_day === "number" && d.reset_day > 0) || !d.expired_at || d.is_expired) return null;
  const days = Math.ceil(d.reset_day);
  const t = new Date(today.getFullYear(), today.getMonth(), today.getDate() + days);
  return { days, date: `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}` };
}

type T = (key: string, vars?: Record<string, unknown>) => string;
// Inline text and tooltip of the temporary quota; the sidebar uses the
// compact form.
export function tempQuotaText(d: SubscriptionData, t: T, bytes: (n: number) => string, compact: boolean, today?: Date) {
  if (!((d.temp_quota_bytes ?? 0) > 0)) return null;
  const reset = resetDate(d, today);
  let inline = t("subscription.tempQuota.inline", { size: bytes(d.temp_quota_bytes!) });
  if (!compact && reset) inline += ` · ${t("subscription.tempQuota.expiresIn", { days: reset.days })}`;
  let tooltip = t("subscription.tempQuota.tooltip", { base: bytes(d.quota_bytes ?? 0), temp: bytes(d.temp_quota_bytes!) });
  if (reset) tooltip += t("subscription.tempQuota.tooltipReset", { date: reset.date });
  return { inline, tooltip };
}

export type SuspensionEnd =
  | { kind: "permanent" }
  | { kind: "soon" }
  | { kind: "minutes" | "hours" | "days"; count: number }
  | null;

export function suspensionEnd(recoveryAt: number | null | undefined, nowMs: number): SuspensionEnd {
  if (recoveryAt === null || recoveryAt === undefined) return null;
  if (recoveryAt < 0) return { kind: "permanent" };
  const remaining = recoveryAt * 1000 - nowMs;
  if (remaining <= 60000) return { kind: "soon" };
  const minutes = Math.round(remaining / 60000);
  if (minutes < 60) return { kind: "minutes", count: minutes };
  const hours = Math.round(remaining / 3600000);
  if (hours < 24) return { kind: "hours", count: hours };
  return { kind: "days", count: Math.round(remaining / 86400000) };
}

// The sidebar's usage label ("account" texts).
export function usageLabel(d: SubscriptionData | null | undefined, t: T): string {
  if (!d) return "";
  const total = (d.quota_bytes ?? 0) + (d.temp_quota_bytes ?? 0);
  if (total > 0) return t("sidebar.used", { pct: Math.round(Math.min(1, ((d.u ?? 0) + (d.d ?? 0)) / total) * 100) });
  return t("sidebar.unlimited");
}
