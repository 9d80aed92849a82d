// The subscription's derived values, dialogs and suspension lines, and the
// store's start.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import i18n from "../i18n/index";
import { setClient } from "../ipc/transport";
import { installFakeApp } from "../test/fakeApp";
import { blockReason, gateOpen, isUsable, planFlags, resetDate, suspensionEnd, tempQuotaText, usageLabel, type SubscriptionData } from "./derived";
import { confirmSubscriptionGate, invalidationTexts, suspensionMessage } from "./handlers";
import { currentSnapshot, resetSubscriptionStore, startSubscriptionStore } from "./store";

const GB = 1024 ** 3;
const base: SubscriptionData = { plan: { id: 1, name: "Pro", price_types: [3] }, is_available: true, expired_at: 2e9, quota_bytes: 100 * GB, u: 0, d: 0 };
const tn = (k: string, v?: Record<string, unknown>) => i18n.t(k, { ns: "notices", ...v });

beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  resetSubscriptionStore();
});
afterEach(() => setClient(null));

describe("derived values", () => {
  it("available but expired is usable, with the block reason expired", () => {
    const d = { ...base, is_expired: true };
    expect([isUsable(d), blockReason(false, d), gateOpen(false, d)]).toEqual([true, "expired", false]);
  });
  it.each([
    [{ ...base, plan: null }, "no-sub"],
    [{ ...base, is_suspend: true, is_expired: true }, "suspended"],
    [{ ...base, is_traffic_depleted: true }, "depleted"],
    [{ ...base, is_available: false }, "inactive"],
    [base, null],
  ])("block reason of %j is %s", (d, r) => expect(blockReason(false, d)).toBe(r));
  it("a sync error of subscription not available blocks; loading opens the gate", () => {
    expect(blockReason(false, base, "subscription not available")).toBe("inactive");
    expect([gateOpen(true, null), gateOpen(false, null), blockReason(true, base)]).toEqual([true, false, null]);
  });
  it.each([
    [0.8, [3], true, false],
    [0.799, [3], false, false],
    [0.9, [4], false, true],
  ])("used share %s with price types %j: reset %s, temp quota %s", (share, types, reset, temp) => {
    const d = { ...base, plan: { id: 1, price_types: types }, d: share * 100 * GB };
    expect([planFlags(d).showResetButton, planFlags(d).showTempQuotaButton]).toEqual([reset, temp]);
  });
  it("a package plan never shows the reset", () => {
    const f = planFlags({ ...base, expired_at: null, d: 100 * GB });
    expect([f.isPackage, f.periodic, f.showTrafficReset]).toEqual([true, false, false]);
  });
  it("reset_day 2.1 is three days from today; none when expired or without end", () => {
    expect(resetDate({ ...base, reset_day: 2.1 }, new Date(2026, 11, 30))).toEqual({ days: 3, date: "2027-01-02" });
    expect(resetDate({ ...base, reset_day: 2, is_expired: true })).toBeNull();
    expect(resetDate({ ...base, reset_day: 2, expired_at: 0 })).toBeNull();
  });
  it("temporary quota: none at 0 even with a reset date; the full form names the days", () => {
    const bytes = (n: number) => `${n / GB} GB`;
    expect(tempQuotaText({ ...base, reset_day: 3, temp_quota_bytes: 0 }, tn, bytes, false)).toBeNull();
    expect(tempQuotaText({ ...base, reset_day: 3, temp_quota_bytes: 5 * GB }, tn, bytes, false, new Date(2026, 0, 1))).toEqual({
      inline: "incl. 5 GB temp · expires in 3d",
      tooltip: "Plan 100 GB + temp 5 GB (expires on reset 2026-01-04)",
    });
    expect(tempQuotaText({ ...base, temp_quota_bytes: 5 * GB }, tn, bytes, true)!.inline).toBe("incl. 5 GB temp");
  });
  it("the sidebar's usage label is rounded, capped, or Unlimited", () => {
    const ta = (k: string, v?: Record<string, unknown>) => i18n.t(k, { ns: "account", ...v });
    expect([usageLabel({ ...base, u: 0.855 * 100 * GB }, ta), usageLabel({ ...base, d: 300 * GB }, ta), usageLabel({ ...base, quota_bytes: 0 }, ta), usageLabel(null, ta)]).toEqual(["Used 86%", "Used 100%", "Unlimited", ""]);
  });
});

describe("suspension lines", () => {
  const now = 1_000_000_000_000;
  it.each([
    [59, "Recovery is imminent. "],
    [90, "Expected recovery in about 2 minutes. "],
    [60 * 60 + 1, "Expected recovery in about 1 hour. "],
    [5 * 3600, "Expected recovery in about 5 hours. "],
    [36 * 3600, "Expected recovery in about 2 days. "],
    [-1, "This suspension is permanent — please contact support. "],
  ])("recovery %i s ahead", (ahead, line) => {
    const at = ahead < 0 ? -1 : now / 1000 + ahead;
    expect(suspensionMessage(tn, false, at, now)).toBe(`Your account has been suspended. ${line}Go to Plans for details?`);
  });
  it("connected adds the closed-connection sentence; none without a recovery time", () => {
    expect(suspensionMessage(tn, true, undefined, now)).toBe("Your account has been suspended. Your active connection has been closed. Go to Plans for details?");
    expect(suspensionEnd(undefined, now)).toBeNull();
  });
  it("invalidation texts: suspended while idle has no connection sentence; English sub-texts in Chinese too", async () => {
    expect(invalidationTexts(tn, "suspended", false, undefined).message).toBe("Your account has been suspended. Go to Plans for details?");
    expect(invalidationTexts(tn, "expired", true).message).toBe("Your plan has expired — your connection may drop at any time. Go to Plans to renew?");
    await i18n.changeLanguage("zh-CN");
    expect(invalidationTexts(tn, "traffic-depleted", false).toastSub).toBe("traffic depleted");
  });
  it("a precheck without a reason shows the texts of other; confirming goes to the plans", async () => {
    const asked: unknown[] = [];
    let went = 0;
    await confirmSubscriptionGate(async (r) => (asked.push(r), true) as never, tn, undefined, () => went++);
    expect(asked).toEqual([expect.objectContaining({ title: "Subscription Unavailable", confirmText: "Go to Plans", cancelText: "Cancel", danger: false })]);
    expect(went).toBe(1);
    await confirmSubscriptionGate(async () => false as never, tn, "unconfirmed", () => went++);
    expect(went).toBe(1);
  });
});

describe("store", () => {
  it("starts once: listens to the state event and takes the snapshot", async () => {
    const app = installFakeApp({ subscription_snapshot: { data: base, last_checked_at_ms: 5, last_error: null } });
    startSubscriptionStore();
    startSubscriptionStore();
    await new Promise((r) => setTimeout(r, 0));
    expect(app.count("subscription_snapshot")).toBe(1);
    expect(currentSnapshot()!.data).toEqual(base);
    app.push("sub:state-changed", { data: null, last_checked_at_ms: 6, last_error: "offline" });
    expect(currentSnapshot()).toEqual({ data: null, last_checked_at_ms: 6, last_error: "offline" });
  });
});
