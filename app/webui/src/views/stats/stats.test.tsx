import { act, cleanup, fireEvent, render, renderHook, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../../feedback/FeedbackProviders";
import i18n from "../../i18n";
import { setClient } from "../../ipc/transport";
import { statsEnabled as sidebarEntry } from "../../shell/registry";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { FakeClock } from "../../test/fakeClock";
import { resetStatsEnabled, useStatsEnabled } from "./enabled";
import { axisIndices, choices, monogram, paletteIndex, pctText, periodLabel, rankRows, tooltipAlign, type QueryResult } from "./model";
import { StatsSettingsCard, useStatsSettingsDraft } from "./StatsCard";
import { StatsView } from "./StatsView";

// Rendering is slow on a loaded machine; the timings are not what is tested.
vi.setConfig({ testTimeout: 30000 });

const secs = (y: number, m: number, d: number, h = 0) => new Date(y, m - 1, d, h).getTime() / 1000;
const flag = (cc: string) => String.fromCodePoint(...[...cc].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));

describe("statistics arithmetic", () => {
  it.each([
    [31, [0, 6, 12, 18, 24, 30]],
    [24, [0, 4, 8, 12, 16, 20, 23]],
    [7, [0, 2, 4, 6]],
    [1, [0]],
    [0, []],
  ])("%i columns are labelled at %j", (n, want) => {
    expect(axisIndices(n)).toEqual(want);
  });

  it.each([
    ["90d", secs(2026, 3, 3), "3/3 – 3/9"],
    ["90d", secs(2026, 2, 26), "2/26 – 3/4"],
    ["24h", secs(2026, 3, 3, 7), "3/3 07:00"],
    ["7d", secs(2026, 12, 9), "12/9"],
  ] as const)("period %s of %i reads %j", (range, bucket, want) => {
    expect(periodLabel(range, bucket)).toBe(want);
  });

  it.each([
    ["www.example-site", "EX"],
    ["api.github.test", "AP"],
    ["a", "A"],
    ["...", "."],
    ["微信", "微信"],
  ])("monogram of %j is %j", (key, want) => {
    expect(monogram(key)).toBe(want);
  });

  it("hashes keys as unsigned 32-bit numbers into the palette", () => {
    // A long key overflows 32 bits; the index stays in 0..6.
    const long = "x".repeat(40);
    let h = 0n;
    for (const c of long) h = (h * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
    expect(paletteIndex(long)).toBe(Number(h % 7n));
    expect(paletteIndex("")).toBe(0);
  });

  it.each([
    [0.04, "0.0%"],
    [12.345, "12.3%"],
    [100, "100.0%"],
  ])("share %d shows %j", (p, want) => expect(pctText(p)).toBe(want));

  it.each([
    [[1, 2, 3, 5, 10], 7, [1, 2, 3, 5, 7, 10]],
    [[1, 2, 3, 5, 10], 5, [1, 2, 3, 5, 10]],
    [[10, 15, 20, 50, 100], 200, [10, 15, 20, 50, 100, 200]],
  ])("choices %j with %i", (base, cur, want) => expect(choices(base, cur)).toEqual(want));

  it.each([
    [0.05, "left"],
    [0.5, "centre"],
    [0.9, "right"],
  ] as const)("a tooltip at %d sits %s", (f, want) => expect(tooltipAlign(f)).toBe(want));

  it("ranks rows against the grand total and the largest row", () => {
    const r = rankRows({ totalUp: 100, totalDown: 900, uniqueCount: 2, series: [], rows: [
      { key: "a.test", up: 50, down: 150 },
      { key: "__other__", up: 100, down: 300 },
      { key: "__unclassified__", up: 0, down: 0 },
    ] });
    expect(r.map((x) => [x.total, x.pct, x.barPct, x.synthetic])).toEqual([
      [200, 20, 50, null],
      [400, 40, 100, "other"],
      [0, 0, 0, "unclassified"],
    ]);
  });
});

let app: FakeApp;
let clock: FakeClock;
beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  resetStatsEnabled();
  clock = new FakeClock();
  app = installFakeApp({});
});
afterEach(() => {
  cleanup();
  setClient(null);
  vi.restoreAllMocks();
});

describe("statistics enabled value", () => {
  it("is read once for all subscribers and given to the sidebar", async () => {
    let answer: (v: boolean) => void = () => {};
    app.answers.stats_get_enabled = () => new Promise((r) => (answer = r));
    const a = renderHook(() => useStatsEnabled());
    const b = renderHook(() => useStatsEnabled());
    expect([a.result.current.loading, a.result.current.enabled]).toEqual([true, false]);
    await act(async () => answer(true));
    expect(app.count("stats_get_enabled")).toBe(1);
    expect([a.result.current, b.result.current].map((x) => [x.loading, x.enabled])).toEqual([
      [false, true],
      [false, true],
    ]);
    expect(sidebarEntry.get()).toBe(true);
    await act(() => a.result.current.setEnabled(false));
    expect(app.argsOf("stats_set_enabled")).toEqual([{ enabled: false }]);
    expect(b.result.current.enabled).toBe(false);
    expect(sidebarEntry.get()).toBe(false);
    renderHook(() => useStatsEnabled());
    expect(app.count("stats_get_enabled")).toBe(1);
  });

  it("asks again after a failed read; a failed set propagates", async () => {
    app.answers.stats_get_enabled = () => Promise.reject("no database");
    const a = renderHook(() => useStatsEnabled());
    await act(async () => {});
    expect([a.result.current.loading, a.result.current.enabled]).toEqual([false, false]);
    app.answers.stats_get_enabled = true;
    const b = renderHook(() => useStatsEnabled());
    await act(async () => {});
    expect(app.count("stats_get_enabled")).toBe(2);
    expect(b.result.current.enabled).toBe(true);
    app.answers.stats_set_enabled = () => Promise.reject("locked");
    await expect(b.result.current.setEnabled(false)).rejects.toBe("locked");
    expect(b.result.current.enabled).toBe(true);
  });
});

const result = (over: Partial<QueryResult> = {}): QueryResult => ({
  totalUp: 335,
  totalDown: 665,
  uniqueCount: 12345,
  rows: [
    { key: "origin.test", up: 100, down: 500 },
    { key: "__other__", up: 200, down: 150 },
  ],
  series: Array.from({ length: 31 }, (_, i) => ({ bucket: secs(2026, 3, 1) + i * 86400, up: i, down: i * 2 })),
  ...over,
});

async function mountView() {
  render(
    <FeedbackProviders clock={clock}>
      <StatsView clock={clock} />
    </FeedbackProviders>,
  );
  await clock.advance(0);
}

describe("statistics view", () => {
  it("shows the figures, the chart and the ranking", async () => {
    app.answers.stats_query = () => result();
    await mountView();
    expect(app.argsOf("stats_query")).toEqual([{ dim: "domain", range: "7d" }]);
    const kpis = [...document.querySelectorAll(".st-kpi")].map((k) => k.textContent);
    expect(kpis).toEqual(["Total proxied1000 BLast 7 days", "Download665 B67% of total", "Upload335 B34% of total", "Domains12,345Last 7 days"]);
    expect(screen.getByText("Traffic trend · last 7 days")).toBeTruthy();
    expect([...document.querySelectorAll(".st-axis span")].filter((s) => s.textContent).map((s) => s.textContent)).toEqual(["3/1", "3/7", "3/13", "3/19", "3/25", "3/31"]);
    const cols = document.querySelectorAll(".st-col");
    expect(cols[30].className).toContain("current");
    expect(cols[29].className).not.toContain("current");
    fireEvent.mouseEnter(cols[30]);
    expect(screen.getByRole("tooltip").textContent!.replace(/\s+/g, " ")).toBe("3/31 · current period (in progress) Down 60 B Up 30 BTotal 90 B");
    fireEvent.mouseLeave(document.querySelector(".st-plot")!);
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(screen.getByText("Domain by traffic")).toBeTruthy();
    const rows = [...document.querySelectorAll(".st-rank")];
    expect(rows.map((r) => r.querySelector(".st-num")!.textContent)).toEqual(["1", "·"]);
    expect(rows[0].querySelector(".st-icon")!.textContent).toBe("OR");
    expect(rows[1].textContent).toContain("Others");
    expect(rows[1].className).toContain("synthetic");
  });

  it("draws rules as tinted pills and nodes with their flag", async () => {
    app.answers.stats_query = ({ dim }: { dim: string }) =>
      dim === "rule"
        ? result({ rows: [{ key: "DIRECT", up: 1, down: 1 }, { key: "MATCH", up: 1, down: 0 }] })
        : result({ rows: [{ key: `${flag("JP")} Tokyo 01`, up: 1, down: 1 }] });
    await mountView();
    await userEvent.click(screen.getByRole("button", { name: "Rule" }));
    await clock.advance(0);
    const pill = screen.getByText("DIRECT");
    expect(pill.className).toBe("st-pill");
    expect(pill.getAttribute("style")).toContain("var(--cyan)");
    expect(screen.getByText("MATCH").getAttribute("style")).toContain("var(--accent)");
    expect(document.querySelector(".st-rank .st-icon")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Exit node" }));
    await clock.advance(0);
    expect(document.querySelector(".st-rank img")!.getAttribute("src")).toBe("/flags/regions/jp.svg");
    expect(screen.getByText("Tokyo 01")).toBeTruthy();
    expect(screen.getByText("Routes")).toBeTruthy();
  });

  it("shows No stats yet for a zero total or a failed first query", async () => {
    app.answers.stats_query = () => result({ totalUp: 0, totalDown: 0 });
    await mountView();
    expect(screen.getByText("No stats yet")).toBeTruthy();
    cleanup();
    app.answers.stats_query = () => Promise.reject("closed");
    await mountView();
    expect(screen.getByText("No stats yet")).toBeTruthy();
  });

  it("drops answers for an earlier choice and queries again every 20 s", async () => {
    const waiting: ((v: unknown) => void)[] = [];
    app.answers.stats_query = () => new Promise((r) => waiting.push(r));
    await mountView();
    expect(screen.getByText("Loading…")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "30D" }));
    waiting[1](result({ totalUp: 0, totalDown: 2048 }));
    waiting[0](result({ totalUp: 0, totalDown: 1 }));
    await clock.advance(0);
    expect(document.querySelector(".st-kpi-value")!.textContent).toBe("2.0 KB");
    app.answers.stats_query = () => Promise.reject("busy");
    await clock.advance(20000);
    expect(app.argsOf("stats_query").at(-1)).toEqual({ dim: "domain", range: "30d" });
    expect(app.count("stats_query")).toBe(3);
    expect(document.querySelector(".st-kpi-value")!.textContent).toBe("2.0 KB");
  });
});

function Card() {
  const hook = useStatsSettingsDraft();
  return (
    <>
      <StatsSettingsCard hook={hook} />
      <span data-testid="dirty">{String(hook.dirty)}</span>
      <button onClick={() => void hook.save()}>save</button>
      <button onClick={hook.revert}>revert</button>
    </>
  );
}
async function mountCard() {
  render(
    <FeedbackProviders clock={clock}>
      <Card />
    </FeedbackProviders>,
  );
  await clock.advance(0);
}

describe("statistics settings card", () => {
  beforeEach(() => {
    app.answers.stats_get_enabled = false;
    app.answers.stats_storage_info = { bytes: 0, pollIntervalSecs: 7, flushIntervalSecs: 30, listTopN: 15, path: "/x", oldestBucket: null };
  });

  it("turning on shows the choices with an outside value added, saves through the hook and hides the entry when off", async () => {
    app.answers.stats_set_poll_interval = ({ secs }: { secs: number }) => secs;
    app.answers.stats_set_flush_interval = ({ secs }: { secs: number }) => secs;
    await mountCard();
    expect(screen.queryByText("Sampling interval")).toBeNull();
    expect(screen.queryByText("Clear stats data")).toBeNull();
    await userEvent.click(screen.getByRole("switch", { name: "Enable traffic stats" }));
    expect(screen.getByTestId("dirty").textContent).toBe("true");
    expect(within(screen.getByRole("radiogroup", { name: "Sampling interval" })).getAllByRole("radio").map((r) => r.textContent)).toEqual(["1s", "2s", "3s", "5s", "7s", "10s"]);
    await userEvent.click(within(screen.getByRole("radiogroup", { name: "Sampling interval" })).getByRole("radio", { name: "1s" }));
    await userEvent.click(within(screen.getByRole("radiogroup", { name: "Write interval" })).getByRole("radio", { name: "5s" }));
    expect(screen.getByText("Using 0 B · 90-day retention")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "save" }));
    await clock.advance(0);
    expect(app.argsOf("stats_set_enabled")).toEqual([{ enabled: true }]);
    expect(app.argsOf("stats_set_poll_interval")).toEqual([{ secs: 1 }]);
    expect(app.argsOf("stats_set_flush_interval")).toEqual([{ secs: 5 }]);
    expect(app.count("stats_set_top_n")).toBe(0);
    expect(screen.getByTestId("dirty").textContent).toBe("false");
    expect(sidebarEntry.get()).toBe(true);
    await userEvent.click(screen.getByRole("switch", { name: "Enable traffic stats" }));
    await userEvent.click(screen.getByRole("button", { name: "save" }));
    await clock.advance(0);
    expect(sidebarEntry.get()).toBe(false);
    expect(screen.queryByText("Clear stats data")).toBeNull();
  });

  it("revert restores the applied values", async () => {
    await mountCard();
    await userEvent.click(screen.getByRole("switch", { name: "Enable traffic stats" }));
    await userEvent.click(screen.getByRole("button", { name: "revert" }));
    expect(screen.getByTestId("dirty").textContent).toBe("false");
    expect(screen.queryByText("Sampling interval")).toBeNull();
  });

  it("clearing asks, clears and refreshes the size; a failure toasts the error", async () => {
    app.answers.stats_storage_info = { bytes: 4096, pollIntervalSecs: 2, flushIntervalSecs: 30, listTopN: 15 };
    await mountCard();
    expect(screen.getByText("Using 4.0 KB · 90-day retention")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Clear stats data" }));
    expect(screen.getByRole("alertdialog").textContent).toContain("This permanently deletes all local traffic-stats history.");
    app.answers.stats_storage_info = { bytes: 0, pollIntervalSecs: 2, flushIntervalSecs: 30, listTopN: 15 };
    await userEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Clear" }));
    await clock.advance(0);
    expect(app.count("stats_clear")).toBe(1);
    expect(screen.queryByText(/Using/)).toBeNull();
    cleanup();
    app.answers.stats_storage_info = { bytes: 10, pollIntervalSecs: 2, flushIntervalSecs: 30, listTopN: 15 };
    app.answers.stats_clear = () => Promise.reject("database is locked");
    await mountCard();
    await userEvent.click(screen.getByRole("button", { name: "Clear stats data" }));
    await userEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Clear" }));
    await clock.advance(0);
    expect(screen.getByRole("alert").textContent).toContain("database is locked");
  });

  it("stays on the defaults and ignores changes when loading fails", async () => {
    app.answers.stats_storage_info = () => Promise.reject("no db");
    await mountCard();
    await userEvent.click(screen.getByRole("switch", { name: "Enable traffic stats" }));
    expect(screen.getByTestId("dirty").textContent).toBe("false");
    expect(screen.getByRole("switch", { name: "Enable traffic stats" }).getAttribute("aria-checked")).toBe("false");
  });
});
