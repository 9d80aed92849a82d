import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { planPath } from "../../account/panelLink";
import { FeedbackProviders } from "../../feedback/FeedbackProviders";
import i18n from "../../i18n";
import { setClient } from "../../ipc/transport";
import { GuestConfigProvider } from "../../session/guestConfig";
import { proxyCount } from "../../shell/registry";
import { resetSubscriptionStore } from "../../subscription/store";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { NodeBadgeFeed } from "./hooks";
import { countConfig, expiry, lineDiff, MAX_DIFF_CELLS, percentText, recoveryText, relativeTime, traffic, viewState, yamlLineParts } from "./model";
import { DiffView, ProfileView, YamlViewer } from "./ProfileView";

vi.setConfig({ testTimeout: 30000 });
const tp = (k: string, o?: Record<string, unknown>) => i18n.t(k, { ns: "profiles", ...o });
beforeEach(async () => {
  await i18n.changeLanguage("en-US");
});

describe("subscription figures", () => {
  const GB = 1024 ** 3;
  it.each([
    [{ u: 0.8567 * 100 * GB, d: 0, quota_bytes: 100 * GB }, "85.6%", "warn"],
    [{ u: 29, d: 0, quota_bytes: 100 }, "29.0%", "normal"],
    [{ u: 80, d: 0, quota_bytes: 100 }, "80.0%", "warn"],
    [{ u: 99.99, d: 0, quota_bytes: 100 }, "99.9%", "warn"],
    [{ u: 100, d: 0, quota_bytes: 100 }, "100%", "critical"],
    [{ u: 150, d: 0, quota_bytes: 100 }, "150%", "critical"],
    [{ u: 10, d: 0, quota_bytes: 100, is_traffic_depleted: true }, "10.0%", "critical"],
    [{ u: 10, d: 10, quota_bytes: 50, temp_quota_bytes: 50 }, "20.0%", "normal"],
  ])("%j → %s %s", (d, pct, tone) => {
    const tr = traffic(d);
    expect(percentText(tr.ratio)).toBe(pct);
    expect(tr.tone).toBe(tone);
    expect(tr.fill).toBeLessThanOrEqual(1);
  });
  it("a total of zero is normal at 0 %", () => expect(traffic({ u: 5, quota_bytes: 0 })).toMatchObject({ ratio: 0, fill: 0, tone: "normal" }));

  it("view states", () => {
    expect(viewState(true, null, false)).toBe("loading");
    expect(viewState(false, { plan: { id: 1 } }, true)).toBe("ready");
    expect(viewState(false, { plan: null }, false)).toBe("no-sub");
    expect(viewState(false, null, true)).toBe("unknown");
    expect(viewState(false, null, false)).toBe("no-sub");
  });

  it("expiry: none, a date and the days left by ceiling", () => {
    const now = new Date(2026, 0, 10, 12).getTime();
    expect(expiry({ plan: { id: 1 }, expired_at: 0 }, now)).toEqual({ text: "noExpiry", days: null });
    expect(expiry({ plan: null, expired_at: null }, now)).toEqual({ text: "dash", days: null });
    const at = new Date(2026, 0, 12, 13).getTime() / 1000;
    expect(expiry({ plan: { id: 1 }, expired_at: at }, now)).toEqual({ text: "date", date: "2026-01-12", days: 3 });
    expect(expiry({ plan: { id: 1 }, expired_at: now / 1000 - 5000 }, now).days).toBe(0);
  });

  it.each([
    [null, null],
    [-1, "Permanent · contact support"],
    [1000 + 30, "Restoring shortly"],
    [1000 + 25 * 60, "Restores in ~25 min"],
    [1000 + 5 * 3600, "Restores in ~5 h"],
    [1000 + 3 * 86400, "Restores in ~3 d"],
  ])("recovery at %s → %s", (at, text) => expect(recoveryText(at, 1000 * 1000, tp)).toBe(text));

  it.each([
    [1, null, "/plan?planId=1"],
    [7, "trafficReset", "/plan?planId=7&scene=trafficReset"],
    [0, "tempTraffic", "/plan?scene=tempTraffic"],
    [null, null, "/plan"],
  ])("plan page for %s %s", (id, scene, path) => expect(planPath(id, scene)).toBe(path));

  it.each([
    [null, "—"],
    [0, "just now"],
    [4_999, "just now"],
    [5_000, "5s ago"],
    [61_000, "1m ago"],
    [3 * 3600_000 + 1, "3h ago"],
    [49 * 3600_000, "2d ago"],
  ])("relative %s ago → %s", (ago, text) => expect(relativeTime(ago === null ? null : 10_000_000 - ago, 10_000_000, tp)).toBe(text));
});

describe("configuration scan", () => {
  it("counts proxies, groups and rules of their sections only", () => {
    const y = [
      "# proxies:",
      "mixed-port: 7890",
      "proxies:",
      "  - {name: a, type: socks5}",
      "  - name: b",
      "    type: http",
      "  # - name: commented",
      "  -   {  name : c}",
      "proxy-groups:",
      "  - name: G",
      "    proxies: [a, b]",
      "    - name: not-a-group-but-counted-by-form",
      "rule-providers:",
      "  r:",
      "    - name: x",
      "rules:",
      "  - DOMAIN,a,DIRECT",
      "  -",
      "  -MATCH,G",
      "  - MATCH,G",
      "dns:",
      "  - x",
    ].join("\n");
    expect(countConfig(y)).toEqual({ proxies: 3, groups: 2, rules: 3, lines: 22 });
    expect(countConfig("")).toEqual({ proxies: 0, groups: 0, rules: 0, lines: 0 });
  });
  it("colours keys, dims comments", () => {
    expect(yamlLineParts("  - name: a")).toEqual({ kind: "key", lead: "  - ", key: "name", rest: ": a" });
    expect(yamlLineParts("  # x: y")).toEqual({ kind: "comment" });
    expect(yamlLineParts("  - DOMAIN,a,DIRECT")).toEqual({ kind: "plain" });
    expect(yamlLineParts("url: http://x")).toMatchObject({ kind: "key", key: "url" });
  });
});

describe("YAML viewer", () => {
  it("draws the text as text and copies it through the document where the clipboard is missing", async () => {
    const exec = vi.fn(() => true);
    Object.defineProperty(document, "execCommand", { value: exec, configurable: true });
    const text = "# note\nproxies:\n  - name: <img src=x onerror=alert(1)>\n";
    const { container } = render(<YamlViewer text={text} label="subscribe.yaml · disk config" />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector(".pf-comment")!.textContent).toBe("# note");
    expect([...container.querySelectorAll(".pf-key")].map((e) => e.textContent)).toEqual(["proxies", "name"]);
    expect(container.textContent).toContain("subscribe.yaml · disk config · 4 lines · ");
    fireEvent.click(screen.getByRole("button", { name: "Copy All" }));
    await screen.findByRole("button", { name: "Copied" });
    expect(exec).toHaveBeenCalledWith("copy");
    cleanup();
  });
});

describe("line diff", () => {
  const lines = (n: number, f = (i: number) => `line ${i}`) => Array.from({ length: n }, (_, i) => f(i)).join("\n");
  it("one changed line in 100: two folds around 3 context lines on each side", () => {
    const a = lines(100);
    const b = lines(100, (i) => (i === 50 ? "changed" : `line ${i}`));
    const r = lineDiff(a, b);
    if (r.kind !== "ok") throw new Error(r.kind);
    expect([r.added, r.removed, r.unchanged]).toEqual([1, 1, 99]);
    expect(r.rows.map((x) => x.kind)).toEqual(["fold", "same", "same", "same", "add", "del", "same", "same", "same", "fold"]);
    expect(r.rows[0].count).toBe(47);
    expect(r.rows[9].count).toBe(46);
    const add = r.rows.find((x) => x.kind === "add")!;
    const del = r.rows.find((x) => x.kind === "del")!;
    expect([add.a, add.b, add.text]).toEqual([null, 51, "changed"]);
    expect([del.a, del.b, del.text]).toEqual([51, null, "line 50"]);
    expect(r.rows[1]).toMatchObject({ a: 48, b: 48, text: "line 47" });
  });
  it("runs shorter than 8 lines stay shown", () => {
    const r = lineDiff(lines(12), lines(12, (i) => (i === 0 || i === 11 ? "x" : `line ${i}`)));
    if (r.kind !== "ok") throw new Error(r.kind);
    expect(r.rows.some((x) => x.kind === "fold")).toBe(false);
  });
  it("no change is one fold; two empty texts none", () => {
    expect(lineDiff("a\nb", "a\nb")).toMatchObject({ kind: "ok", rows: [{ kind: "fold", count: 2 }], added: 0, removed: 0 });
    expect(lineDiff("", "")).toMatchObject({ kind: "ok", rows: [] });
    expect(lineDiff("", "x")).toMatchObject({ kind: "ok", added: 1, removed: 0 });
  });
  it("missing texts", () => {
    expect(lineDiff(null, null)).toEqual({ kind: "missing", which: "both" });
    expect(lineDiff("a", null)).toEqual({ kind: "missing", which: "disk" });
    expect(lineDiff(null, "a")).toEqual({ kind: "missing", which: "raw" });
  });
  it("2000 × 2000 lines are diffed, 2000 × 2001 are too large", () => {
    const a = lines(2000);
    const b = lines(2000, (i) => (i % 100 === 0 ? `new ${i}` : `line ${i}`));
    expect(2000 * 2000).toBe(MAX_DIFF_CELLS);
    const r = lineDiff(a, b);
    if (r.kind !== "ok") throw new Error(r.kind);
    expect([r.added, r.removed, r.unchanged]).toEqual([20, 20, 1980]);
    expect(lineDiff(a, `${b}\nmore`)).toEqual({ kind: "tooLarge" });
  });
  it("the diff view draws the header, signs and the too-large text", () => {
    const { container, rerender } = render(<DiffView a={"a\nb\nc"} b={"a\nB\nc"} />);
    expect(container.textContent).toContain("raw config → disk config");
    expect(container.textContent).toContain("+1  -1");
    rerender(<DiffView a={lines(2000)} b={lines(2001)} />);
    expect(container.textContent).toBe("Config too large for inline Diff");
    rerender(<DiffView a={null} b={"x"} />);
    expect(container.textContent).toBe("Raw config unavailable — trigger a sync to view Diff");
    cleanup();
  });
});

// The view against a fake application.
let app: FakeApp;
const snap = (data: Record<string, unknown> | null) => ({ data, last_checked_at_ms: 1, last_error: null });
const plan = { plan: { id: 3, name: "Pro", price_types: [1, 3, 4] }, is_available: true, is_traffic_depleted: false, is_expired: false, is_suspend: false, u: 40, d: 45, quota_bytes: 100, temp_quota_bytes: 0, reset_day: 2, expired_at: Date.now() / 1000 + 10.5 * 86400 };
const syncSnap = (over: Record<string, unknown> = {}) => ({ has_yaml: true, last_synced_at_ms: Date.now() - 120_000, last_synced_from: "manual", last_error: null, interval: "six-hourly", is_syncing: false, ...over });
const YAML = "proxies:\n  - {name: a}\n  - {name: b}\nrules:\n  - MATCH,a\n";

function mount() {
  return render(
    <GuestConfigProvider config={{ website_url: "https://panel.example" }}>
      <FeedbackProviders>
        <ProfileView />
      </FeedbackProviders>
    </GuestConfigProvider>,
  );
}
afterEach(() => {
  cleanup();
  setClient(null);
  resetSubscriptionStore();
});

describe("profile view", () => {
  beforeEach(() => {
    app = installFakeApp({
      subscription_snapshot: snap(plan),
      subscription_refresh: { snapshot: snap(plan) },
      config_snapshot: syncSnap(),
      config_get_yaml: YAML,
      config_sync: null,
    });
  });

  it("shows the plan's figures, the warning percentage and the reset offers", async () => {
    mount();
    await screen.findByText("Pro");
    expect(document.querySelector("[data-percent]")!.textContent).toBe("85.0%");
    expect(document.querySelector("[data-percent]")!.className).toContain("pf-tone-warn");
    expect(screen.getByText("11 d")).toBeTruthy();
    await waitFor(() => expect(screen.getByText("Synced")).toBeTruthy());
    expect(screen.getByRole("button", { name: "Renew" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Reset Traffic" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Add Temp Data" })).toBeTruthy();
    expect(screen.getByText("Last synced · 2m ago")).toBeTruthy();
    await screen.findByText("2 proxies");
  });

  it("the sync error 'subscription not available' shows Paused and hides the sync and details cards", async () => {
    app.answers.config_snapshot = syncSnap({ last_error: "subscription not available" });
    mount();
    await waitFor(() => expect(document.querySelector("[data-pill]")!.textContent).toBe("Paused"));
    expect(document.querySelector('[data-card="sync"]')).toBeNull();
    expect(document.querySelector('[data-card="details"]')).toBeNull();
    expect(screen.getByText("Subscription paused · handle in panel")).toBeTruthy();
  });

  it("a package plan offers Buy Traffic and No Expiry; a depleted one is red", async () => {
    const pkg = { ...plan, expired_at: 0, is_traffic_depleted: true };
    app.answers.subscription_snapshot = snap(pkg);
    app.answers.subscription_refresh = { snapshot: snap(pkg) };
    mount();
    await screen.findByText("No Expiry");
    expect(screen.getByRole("button", { name: "Buy Traffic" })).toBeTruthy();
    expect(document.querySelector("[data-percent]")!.className).toContain("pf-tone-critical");
    expect(document.querySelector("[data-pill]")!.textContent).toBe("Data Out");
  });

  it("Sync Now toasts after the sync; an interval click sends its value", async () => {
    mount();
    fireEvent.click(await screen.findByRole("button", { name: /Sync Now/ }));
    await screen.findByText("Subscription synced");
    expect(app.count("config_sync")).toBe(1);
    fireEvent.click(screen.getByRole("radio", { name: "Daily" }));
    expect(app.argsOf("config_set_interval")).toEqual([{ interval: "daily" }]);
    act(() => app.push("config:settings-changed", syncSnap({ interval: "daily" })));
    await waitFor(() => expect(screen.getByRole("radio", { name: "Daily" }).getAttribute("aria-checked")).toBe("true"));
  });

  it("a suspended account shows the reason and the recovery", async () => {
    const sus = { ...plan, is_suspend: true, suspend_type: 1, recovery_at: Date.now() / 1000 + 3 * 3600 };
    app.answers.subscription_snapshot = snap(sus);
    app.answers.subscription_refresh = { snapshot: snap(sus) };
    mount();
    await screen.findByText("Account Suspended");
    expect(screen.getByText("Auto-suspended for excessive requests")).toBeTruthy();
    expect(screen.getByText("Restores in ~3 h")).toBeTruthy();
  });

  it("the node badge follows the synced configuration", async () => {
    proxyCount.set(0);
    render(<NodeBadgeFeed />);
    await waitFor(() => expect(proxyCount.get()).toBe(2));
    app.answers.config_get_yaml = "proxies:\n  - name: x\n";
    act(() => app.push("config:synced", null));
    await waitFor(() => expect(proxyCount.get()).toBe(1));
  });
});
