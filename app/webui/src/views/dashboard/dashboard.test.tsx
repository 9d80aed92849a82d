import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../../feedback/FeedbackProviders";
import i18n from "../../i18n";
import { setClient } from "../../ipc/transport";
import { AppStateProvider, makeNode, useAppActions, useAppState, type AppActions, type AppState } from "../../state/appState";
import { takeDeferredMode } from "../../state/deferredMode";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { FakeClock } from "../../test/fakeClock";
import { areaPath, chartScale, linePath, peakRate, points } from "./chart";
import { Dashboard, phaseOf } from "./Dashboard";

// Rendering is slow on a loaded machine; the timings are not what is tested.
vi.setConfig({ testTimeout: 30000 });

describe("chart", () => {
  it("draws a known history by the card's geometry", () => {
    const h = [0, 50, 100];
    expect(points(h, 100)).toEqual([
      [8, 172],
      [240, 90],
      [472, 8],
    ]);
    expect(linePath(h, 100)).toBe("M8 172 Q124 172 124 131 T240 90 Q356 90 356 49 T472 8");
    expect(areaPath(h, 100)).toBe("M8 172 Q124 172 124 131 T240 90 Q356 90 356 49 T472 8 L472 172 L8 172 Z");
  });

  it("keeps sixty zero samples on the base line with a scale of 1", () => {
    const zero = Array.from({ length: 60 }, () => ({ dl: 0, ul: 0 }));
    expect(chartScale(zero)).toBe(1);
    expect(points(zero.map((z) => z.dl), 1).every(([, y]) => y === 172)).toBe(true);
    expect(peakRate(zero)).toBe(0);
    expect(chartScale([{ dl: 10, ul: 300 }, { dl: 200, ul: 0 }])).toBe(300);
    expect(peakRate([{ dl: 10 }, { dl: 200 }, { dl: 50 }])).toBe(200);
  });

  it.each([
    [true, true, "disconnecting"],
    [true, false, "connecting"],
    [false, true, "protected"],
    [false, false, "offline"],
  ] as const)("connecting %s, connected %s is %s", (connecting, connected, phase) => {
    expect(phaseOf(connecting, connected)).toBe(phase);
    if (phase === "protected") expect(phaseOf(connecting, connected, true)).toBe("restarting");
    else expect(phaseOf(connecting, connected, true)).toBe(phase);
  });
});

let app: FakeApp;
let clock: FakeClock;
let actions: AppActions;
let state: AppState;
function Probe() {
  actions = useAppActions();
  state = useAppState().state;
  return null;
}
beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  clock = new FakeClock();
  clock.t = 1_000_000;
  app = installFakeApp({ takeover_get_mode: "real" });
});
afterEach(() => {
  cleanup();
  setClient(null);
  takeDeferredMode();
  vi.restoreAllMocks();
});
async function mount() {
  render(
    <FeedbackProviders clock={clock}>
      <AppStateProvider>
        <Probe />
        <Dashboard clock={clock} />
      </AppStateProvider>
    </FeedbackProviders>,
  );
  await clock.advance(0);
}
const text = (id: string) => screen.getByTestId(id).textContent;

describe("dashboard", () => {
  it("idle: dashes, IDLE, OFFLINE and the connect hint; no Simulated for a real run", async () => {
    await mount();
    expect([text("db-down"), text("db-up"), text("db-conns")]).toEqual(["—", "—", "—"]);
    expect(screen.getByText("IDLE")).toBeTruthy();
    const orb = screen.getByRole("button", { name: "Connect" });
    expect(orb.textContent).toBe("OFFLINE— mstap to connect");
    expect(text("db-status")).toBe("Tap to connect and start the VPN service");
    expect(screen.queryByText("Simulated")).toBeNull();
    expect(screen.getByText("Session · Download").parentElement!.textContent).toBe("Session · Download—No session yet");
    expect(screen.getByText("Peak Rate").parentElement!.textContent).toBe("Peak Rate—Max download in 60 s");
    expect(screen.getByText("Route Mode", { selector: ".db-stat-label" }).parentElement!.textContent).toBe("Route ModeRuleSmart split active");
  });

  it("connected: the uptime pill ticks every second, figures and PROTECTED show, the session sums count", async () => {
    app.answers.takeover_get_mode = "dry-run";
    await mount();
    expect(screen.getByText("Simulated").getAttribute("title")).toContain("Simulated takeover");
    act(() => {
      actions.setConnected({ takeover: "sysProxy", connectedSinceMs: clock.t - 3_723_000 });
      actions.setConns(4);
      actions.pushTraffic(512, 1024);
      actions.pushTraffic(0, 512);
    });
    expect(text("db-status")).toBe("Connected · 01:02:03");
    await clock.advance(1000);
    expect(text("db-status")).toBe("Connected · 01:02:04");
    expect(screen.getByRole("button", { name: "Disconnect" }).textContent).toContain("PROTECTED");
    expect([text("db-down"), text("db-up"), text("db-conns")]).toEqual(["512 B/s", "0 B/s", "4"]);
    expect(screen.getByText("Session · Download").parentElement!.textContent).toBe("Session · Download1.5 KBSince last connect");
    expect(screen.getByText("Peak Rate").parentElement!.textContent).toBe("Peak Rate1.0 KB/sMax download in 60 s");
    expect(screen.getByText("LIVE")).toBeTruthy();
    expect(screen.getByText("Active now")).toBeTruthy();
    act(() => actions.setConnecting(true));
    expect(screen.getByRole("button", { name: "Disconnect" }).textContent).toContain("DISCONNECTING");
    expect(document.querySelector(".db-ring")!.getAttribute("class")).toContain("disconnecting");
  });

  it("connected while the engine is started again after it ended: RESTARTING until it runs", async () => {
    app.answers.kernel_status = { state: "running" };
    await mount();
    act(() => actions.setConnected({ takeover: "sysProxy", connectedSinceMs: clock.t - 5_000 }));
    const pill = () => document.querySelector(".db-traffic-marks .db-pill")!;
    expect(pill().textContent).toBe("PROTECTED");
    act(() => app.push("kernel:state-changed", { state: "starting", pid: null, started_at_ms: null }));
    expect([pill().textContent, pill().classList.contains("live")]).toEqual(["RESTARTING", false]);
    expect(screen.getByRole("button", { name: "Disconnect" }).textContent).toContain("RESTARTING");
    expect(text("db-status")).toBe("Kernel stopped — restarting…");
    act(() => app.push("kernel:state-changed", { state: "running", pid: 7, started_at_ms: clock.t }));
    expect([pill().textContent, pill().classList.contains("live")]).toEqual(["PROTECTED", true]);
    expect(screen.getByRole("button", { name: "Disconnect" }).textContent).toContain("PROTECTED");
    expect(text("db-status")).toBe("Connected · 00:00:05");
  });

  it("picking a mode with the engine stopped shows it at once and defers it silently", async () => {
    app.answers.kernel_api_set_mode = () => Promise.reject("kernel state is stopped");
    await mount();
    await userEvent.click(screen.getByRole("button", { name: /Smart Split/ }));
    expect(screen.getAllByRole("menuitemradio").map((m) => m.textContent!.slice(0, 12))).toEqual(["⑂Smart Split", "◍Global Prox", "⏚DirectBypas"]);
    await userEvent.click(screen.getByRole("menuitemradio", { name: /Global Proxy/ }));
    await clock.advance(0);
    expect(app.argsOf("kernel_api_set_mode")).toEqual([{ mode: "global" }]);
    expect(state.mode).toBe("global");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByRole("button", { name: /Global Proxy/ }).textContent).toContain("Advanced");
    expect(takeDeferredMode()).toBe("global");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("any other failure toasts and keeps the picked mode; Escape and an outside click close the menu", async () => {
    app.answers.kernel_api_set_mode = () => Promise.reject("controller answered 500");
    await mount();
    const btn = () => document.querySelector(".db-mode-btn") as HTMLElement;
    await userEvent.click(btn());
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    await userEvent.click(btn());
    await userEvent.click(screen.getByText("Live Traffic · LIVE"));
    expect(screen.queryByRole("menu")).toBeNull();
    await userEvent.click(btn());
    await userEvent.click(screen.getByRole("menuitemradio", { name: /Direct/ }));
    await clock.advance(0);
    expect(screen.getByText("Failed to switch route mode")).toBeTruthy();
    expect(state.mode).toBe("direct");
    expect(takeDeferredMode()).toBeNull();
    expect(app.argsOf("ui_log_error")[0]).toMatchObject({ scope: "dashboard.setMode" });
  });

  it("an unknown mode shows the direct figures", async () => {
    await mount();
    act(() => actions.setMode("weird" as never));
    expect(screen.getByText("Route Mode", { selector: ".db-stat-label" }).parentElement!.textContent).toBe("Route ModeDirectDirect (local)");
  });

  it("the node box follows the selection mode", async () => {
    await mount();
    expect(screen.queryByRole("button", { name: "No node selected · tap to open node list" })).toBeNull();
    expect(screen.getByText("Awaiting auto-select")).toBeTruthy();
    act(() => actions.setNodeSelectMode("manual"));
    await userEvent.click(screen.getByRole("button", { name: "No node selected · tap to open node list" }));
    expect(state.route).toBe("proxies");
    act(() => actions.setCurrentNode({ ...makeNode("\u{1F1EF}\u{1F1F5} Tokyo 01", 88, 1.5), region: "JP", tags: ["IPLC"] }));
    const box = screen.getByRole("button", { name: "Pick a Node" });
    expect(box.querySelector("img")!.getAttribute("src")).toBe("/flags/regions/jp.svg");
    expect(box.textContent).toBe("Tokyo 01IPLC · ×1.5 multiplier");
    expect(screen.getByRole("button", { name: /Manual/ })).toBeTruthy();
  });

  it("a takeover switch in progress marks its target, dims the other and blocks both", async () => {
    await mount();
    expect(screen.getByText("WAITING")).toBeTruthy();
    expect(screen.getByText("Disconnected — selected mode applies on next connect")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: /TUN Adapter/ }));
    expect(state.takeover).toBe("tun");
    expect(app.count("takeover_switch")).toBe(0);
    act(() => actions.setSwitchingTo("sysProxy"));
    const sys = screen.getByRole("button", { name: /System Proxy/ });
    const tun = screen.getByRole("button", { name: /TUN Adapter/ });
    expect(sys.textContent).toContain("Switching…");
    expect(tun.className).toContain("dim");
    expect([sys, tun].map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true]);
  });

  it("the orb runs the connect toggle", async () => {
    app.answers.kernel_status = { state: "running" };
    app.answers.subscription_precheck = { ok: true };
    app.answers.takeover_apply = { takeover: "sysProxy", connectedSinceMs: clock.t };
    await mount();
    await userEvent.click(screen.getByRole("button", { name: "Connect" }));
    await clock.advance(0);
    expect(app.argsOf("takeover_apply")).toEqual([{ kind: "sysProxy" }]);
    expect(state.connected).toBe(true);
    await userEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    await clock.advance(0);
    expect(app.argsOf("takeover_clear")).toEqual([{ kind: "sysProxy", endSession: true }]);
    expect(state.connected).toBe(false);
  });
});
