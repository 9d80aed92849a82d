import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setClient } from "../ipc/transport";
import { installFakeApp } from "../test/fakeApp";
import { FakeClock } from "../test/fakeClock";
import {
  AppStateProvider,
  appReducer,
  initialAppState,
  initialTraffic,
  trafficReducer,
  useAppActions,
  useAppState,
  useTraffic,
  type AppActions,
} from "./appState";
import { nodeRatesFrom, useConnectionsCount, useKernelModeSync, useKernelSelectionSync, useTrafficStream, type EngineConfig } from "./background";
import { deferMode } from "./deferredMode";
import {
  formatBytes,
  formatBytesOrDash,
  formatCompactRate,
  formatDuration,
  formatMoney,
  formatRate,
  formatRelative,
  initials,
  latencyClass,
} from "./format";
import { pollWhileRunning } from "./poll";

afterEach(() => {
  cleanup();
  setClient(null);
  vi.restoreAllMocks();
});

const GiB = 1024 ** 3;

describe("formats", () => {
  it.each([
    [formatBytes, 0, "0 B"],
    [formatBytes, 1023, "1023 B"],
    [formatBytes, 1536, "1.5 KB"],
    [formatBytes, 5 * 1024 ** 2, "5.0 MB"],
    [formatBytes, 1.5 * GiB, "1.50 GB"],
    [formatBytes, 2 * 1024 ** 4, "2.00 TB"],
    [formatBytes, 3 * 1024 ** 5, "3.00 PB"],
    [formatBytes, 2048 * 1024 ** 5, "2048.00 PB"],
    [formatRate, 512.4, "512 B/s"],
    [formatRate, 1536, "1.5 KB/s"],
    [formatRate, 5 * GiB, "5.00 GB/s"],
    [formatCompactRate, 900, "900B"],
    [formatCompactRate, 1536, "2K"],
    [formatCompactRate, 1.25 * 1024 ** 2, "1.3M"],
    [formatDuration, 3725, "01:02:05"],
    [formatDuration, -5, "00:00:00"],
    [formatDuration, 360000, "100:00:00"],
    [latencyClass, 299, "lat-good"],
    [latencyClass, 300, "lat-mid"],
    [latencyClass, 800, "lat-mid"],
    [latencyClass, 801, "lat-bad"],
    [latencyClass, 0, "lat-bad"],
    [latencyClass, null, "lat-bad"],
    [formatMoney, 1999, "¥19.99"],
    [formatMoney, 5, "¥0.05"],
    [initials, "john.doe@x.com", "JD"],
    [initials, "a_b-c@x", "AB"],
    [initials, "alice@x", "AL"],
    [initials, "q@x", "QQ"],
    [initials, "+.@x", "US"],
    [initials, "", "US"],
    [formatBytesOrDash, null, "—"],
    [formatBytesOrDash, 0, "0 B"],
  ] as [(v: never) => string, unknown, string][])("%o(%j) = %j", (fn, v, want) => expect(fn(v as never)).toBe(want));

  it.each([
    [null, "—"],
    [1_000_000 - 59_000, "justNow"],
    [1_000_000 + 5000, "justNow"],
    [1_000_000 - 61_000, "minutesAgo 1"],
    [1_000_000 - 3 * 3_600_000, "hoursAgo 3"],
    [1_000_000 - 29 * 86_400_000, "daysAgo 29"],
  ])("relative time of %j: %s", (ms, want) => {
    const t = (k: string, v?: Record<string, unknown>) => [k.split(".").pop(), ...Object.values(v ?? {})].join(" ");
    expect(formatRelative(ms, 1_000_000, t, "p")).toBe(want);
  });
});

describe("reducers", () => {
  it("return the same object when nothing changes", () => {
    const s = initialAppState;
    expect(appReducer(s, { type: "set", patch: { route: "dashboard", conns: 0 } })).toBe(s);
    expect(appReducer(s, { type: "nodeSelectMode", mode: "auto" })).toBe(s);
    expect(appReducer(s, { type: "syncSelection", node: null, usingSmart: true })).toBe(s);
    const t = initialTraffic();
    expect(trafficReducer(t, { type: "reset" })).toBe(t);
    expect(trafficReducer(t, { type: "resetSession" })).toBe(t);
  });

  it("keep a window of 60 samples and sum the session; a reset keeps the sums", () => {
    let t = initialTraffic();
    for (let i = 1; i <= 61; i++) t = trafficReducer(t, { type: "push", up: i, down: 10 * i });
    expect(t.history).toHaveLength(60);
    expect(t.history[0]).toEqual({ dl: 20, ul: 2 });
    expect(t.history[59]).toEqual({ dl: 610, ul: 61 });
    expect([t.dl, t.ul, t.sessionUp]).toEqual([610, 61, (61 * 62) / 2]);
    t = trafficReducer(t, { type: "reset" });
    expect([t.dl, t.ul, t.sessionUp, t.history.every((h) => h.dl === 0)]).toEqual([0, 0, 1891, true]);
  });

  it("sync the engine's selection: manual with its node, auto without, unchanged when equal", () => {
    let s = appReducer(initialAppState, { type: "syncSelection", node: { name: "HK", ping: 80, mult: 2 }, usingSmart: false });
    expect([s.nodeSelectMode, s.currentNode?.name, s.latency, s.currentNode?.mult]).toEqual(["manual", "HK", 80, 2]);
    expect(appReducer(s, { type: "syncSelection", node: { name: "HK", ping: 80, mult: 2 }, usingSmart: false })).toBe(s);
    const s2 = appReducer(s, { type: "syncSelection", node: { name: "HK", ping: 90, mult: 2 }, usingSmart: false });
    expect(s2.latency).toBe(90);
    s = appReducer(s2, { type: "nodeSelectMode", mode: "auto" });
    expect([s.currentNode, s.latency]).toEqual([null, 0]);
  });

  it("disconnect keeps the session start; ending the connection clears it", () => {
    let s = appReducer(initialAppState, { type: "connected", session: { takeover: "tun", connectedSinceMs: 5 } });
    expect([s.connected, s.takeover, s.connectedSinceMs]).toEqual([true, "tun", 5]);
    s = appReducer(s, { type: "set", patch: { connected: false, connecting: false } });
    expect(s.connectedSinceMs).toBe(5);
    s = appReducer(s, { type: "set", patch: { connectedSinceMs: null } });
    expect(s.connectedSinceMs).toBeNull();
  });
});

describe("poll while running", () => {
  function setup(runningAtStart: boolean) {
    const clock = new FakeClock();
    let change!: (r: boolean) => void;
    const unsub = vi.fn();
    const poll = vi.fn();
    const onStop = vi.fn();
    const p = pollWhileRunning({
      poll,
      isRunning: async () => runningAtStart,
      onRunningChange: (fn) => ((change = fn), unsub),
      intervalMs: 5000,
      onStop,
      clock,
    });
    p.start();
    return { clock, poll, onStop, unsub, p, change: (r: boolean) => change(r) };
  }

  it("engine stopped: no poll; running: one at once then one per interval, one timer only", async () => {
    const { clock, poll, onStop, change } = setup(false);
    await clock.advance(20000);
    expect(poll).not.toHaveBeenCalled();
    expect(onStop).toHaveBeenCalledTimes(1);
    change(true);
    change(true);
    await clock.advance(0);
    expect(poll).toHaveBeenCalledTimes(1);
    expect(clock.pending()).toBe(1);
    await clock.advance(10000);
    expect(poll).toHaveBeenCalledTimes(3);
    change(false);
    expect(onStop).toHaveBeenCalledTimes(2);
    expect(clock.pending()).toBe(0);
  });

  it("pollNow polls only while active; dispose stops and unsubscribes", async () => {
    const { clock, poll, p, unsub } = setup(true);
    await clock.advance(0);
    expect(poll).toHaveBeenCalledTimes(1);
    p.pollNow();
    await clock.advance(0);
    expect(poll).toHaveBeenCalledTimes(2);
    p.dispose();
    p.pollNow();
    await clock.advance(20000);
    expect(poll).toHaveBeenCalledTimes(2);
    expect(unsub).toHaveBeenCalled();
  });
});

function Probe({ hooks, renders }: { hooks: () => void; renders?: { n: number } }) {
  hooks();
  if (renders) renders.n++;
  return null;
}

function Grab({ into }: { into: { actions?: AppActions; state?: ReturnType<typeof useAppState>["state"]; traffic?: ReturnType<typeof useTraffic> } }) {
  into.actions = useAppActions();
  into.state = useAppState().state;
  into.traffic = useTraffic();
  return null;
}

describe("background hooks", () => {
  it("a traffic push redraws only traffic subscribers; samples count only while connected", async () => {
    const app = installFakeApp({ kernel_status: { state: "running" } });
    const appRenders = { n: 0 };
    const trafficRenders = { n: 0 };
    const got: Parameters<typeof Grab>[0]["into"] = {};
    function AppReader() {
      useAppState();
      appRenders.n++;
      return null;
    }
    function TrafficReader() {
      useTraffic();
      trafficRenders.n++;
      return null;
    }
    render(
      <AppStateProvider>
        <Probe hooks={useTrafficStream} />
        <AppReader />
        <TrafficReader />
        <Grab into={got} />
      </AppStateProvider>,
    );
    await act(async () => {});
    expect(app.count("telemetry_traffic_start")).toBe(1);
    act(() => app.push("telemetry:traffic", { up: 1, down: 2 }));
    expect(got.traffic!.dl).toBe(0);
    act(() => got.actions!.setConnected({ takeover: "sysProxy", connectedSinceMs: 1 }));
    const [a0, t0] = [appRenders.n, trafficRenders.n];
    act(() => app.push("telemetry:traffic", { up: 10, down: 20 }));
    act(() => app.push("telemetry:traffic", { up: 10, down: 20 }));
    expect(got.traffic!.sessionDown).toBe(40);
    expect(trafficRenders.n).toBe(t0 + 2);
    expect(appRenders.n).toBe(a0);
    // Disconnecting resets rates, history and sums.
    act(() => got.actions!.endConnection());
    expect([got.traffic!.dl, got.traffic!.sessionDown]).toEqual([0, 0]);
    act(() => app.push("kernel:state-changed", { state: "stopped" }));
    expect(app.count("telemetry_traffic_stop")).toBe(1);
  });

  it("the connection count polls every 5000 ms while running and drops to 0 when stopped", async () => {
    const clock = new FakeClock();
    const app = installFakeApp({ kernel_status: { state: "stopped" }, kernel_api_connections: { connections: [{}, {}, {}] } });
    const got: Parameters<typeof Grab>[0]["into"] = {};
    render(
      <AppStateProvider>
        <Probe hooks={() => useConnectionsCount(clock)} />
        <Grab into={got} />
      </AppStateProvider>,
    );
    await clock.advance(10000);
    expect(app.count("kernel_api_connections")).toBe(0);
    act(() => app.push("kernel:state-changed", { state: "running" }));
    await clock.advance(0);
    expect(got.state!.conns).toBe(3);
    await clock.advance(5000);
    expect(app.count("kernel_api_connections")).toBe(2);
    act(() => app.push("kernel:state-changed", { state: "stopping" }));
    expect(got.state!.conns).toBe(0);
  });

  it.each([
    ["a node in the list", { current: "HK 01", usingSmart: false, nodes: [{ name: "HK 01", delay: 120 }] }, { HK: 1 }, ["manual", "HK 01", 120, 1]],
    ["a node missing from the list has ping 0", { current: "JP", usingSmart: false, nodes: [] }, {}, ["manual", "JP", 0, 1]],
    ["the rate of the node's name", { current: "SG", usingSmart: true, nodes: [{ name: "SG", delay: 40 }] }, { SG: 1.5 }, ["auto", "SG", 40, 1.5]],
    ["no current: no node", { usingSmart: true, nodes: [] }, {}, ["auto", undefined, 0, undefined]],
  ])("selection sync: %s", async (_, flat, rates, want) => {
    const clock = new FakeClock();
    installFakeApp({ kernel_status: { state: "running" }, kernel_api_proxies_flat: flat });
    const got: Parameters<typeof Grab>[0]["into"] = {};
    render(
      <AppStateProvider>
        <Probe hooks={() => useKernelSelectionSync(rates, clock)} />
        <Grab into={got} />
      </AppStateProvider>,
    );
    await clock.advance(0);
    const s = got.state!;
    expect([s.nodeSelectMode, s.currentNode?.name, s.latency, s.currentNode?.mult]).toEqual(want);
  });

  it("node rates keep finite positive numbers and numeric texts", () => {
    expect(
      nodeRatesFrom([
        { name: "a", display_rate: 1.5 },
        { name: "b", display_rate: "2" },
        { name: "c", display_rate: "x" },
        { name: "d", display_rate: 0 },
        { name: "e", display_rate: "" },
        { name: "f", display_rate: Infinity },
        { display_rate: 3 },
      ]),
    ).toEqual({ a: 1.5, b: 2 });
  });

  it.each([
    ["a deferred mode equal to the engine's sends nothing", "global", "global", [], "rule"],
    ["a deferred mode unlike the engine's is sent", "global", "rule", [{ mode: "global" }], "rule"],
    ["without a deferred mode the UI follows the engine", null, "direct", [], "direct"],
    ["an unknown mode is ignored", null, "smart", [], "rule"],
  ])("mode sync: %s", async (_, deferred, engine, sent, uiMode) => {
    const app = installFakeApp();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    if (deferred) deferMode(deferred);
    const got: Parameters<typeof Grab>[0]["into"] = {};
    render(
      <AppStateProvider>
        <Probe hooks={() => useKernelModeSync({ mode: engine } as EngineConfig)} />
        <Grab into={got} />
      </AppStateProvider>,
    );
    await act(async () => {});
    expect(app.argsOf("kernel_api_set_mode")).toEqual(sent);
    expect(got.state!.mode).toBe(uiMode);
  });

  it("a failed deferred delivery shows the engine's mode", async () => {
    installFakeApp({ kernel_api_set_mode: () => Promise.reject("kernel: controller call refused") });
    vi.spyOn(console, "debug").mockImplementation(() => {});
    deferMode("direct");
    const got: Parameters<typeof Grab>[0]["into"] = {};
    render(
      <AppStateProvider>
        <Probe hooks={() => useKernelModeSync({ mode: "global" })} />
        <Grab into={got} />
      </AppStateProvider>,
    );
    await act(async () => {});
    expect(got.state!.mode).toBe("global");
  });

  it("reading a store outside its provider is a programming error", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe hooks={useTraffic} />)).toThrow("useTraffic must be used inside <AppStateProvider>");
  });
});
