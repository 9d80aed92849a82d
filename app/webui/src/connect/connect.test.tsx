import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../feedback/FeedbackProviders";
import i18n from "../i18n";
import { setClient } from "../ipc/transport";
import { connectToggle } from "../shell/registry";
import { AppStateProvider, useAppState, type AppActions, type AppState } from "../state/appState";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { resetConnectFlags, trayStatus, useConnectGuard, useConnectRestoreHooks, useConnectTrayHooks, useTakeoverSwitch } from ".";

beforeAll(() => i18n.changeLanguage("en-US"));
beforeEach(() => resetConnectFlags());
afterEach(() => {
  cleanup();
  setClient(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const SESSION = { takeover: "sysProxy", connectedSinceMs: 1_700_000_000_000 };
const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

// Deferred answers, so a test can hold a command mid-flight.
function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

interface Probe {
  state: AppState;
  actions: AppActions;
  toggle: () => Promise<void>;
  pick: (k: string) => Promise<void>;
  switchingTo: string | null;
}

function Hooks({ into, shellHooks }: { into: { current?: Probe }; shellHooks: boolean }) {
  const { state, actions } = useAppState();
  const toggle = useConnectGuard();
  const { pick, switchingTo } = useTakeoverSwitch();
  into.current = { state, actions, toggle, pick, switchingTo };
  return shellHooks ? <ShellHooks /> : null;
}
function ShellHooks() {
  useConnectRestoreHooks();
  useConnectTrayHooks();
  return null;
}

function mount(answers: Record<string, unknown>, opts: { shellHooks?: boolean; initial?: Partial<AppState> } = {}) {
  const app = installFakeApp({
    tun_needs_elevation: false,
    tun_needs_grant: false,
    subscription_precheck: { ok: true },
    kernel_status: { state: "running" },
    takeover_apply: (a: { kind: string }) => ({ takeover: a.kind, connectedSinceMs: SESSION.connectedSinceMs }),
    takeover_get_session: { takeover: "none", connectedSinceMs: null },
    should_resume_tun: false,
    ...answers,
  });
  const probe: { current?: Probe } = {};
  const view = render(
    <FeedbackProviders>
      <AppStateProvider>
        <Hooks into={probe} shellHooks={opts.shellHooks ?? false} />
      </AppStateProvider>
    </FeedbackProviders>,
  );
  const p = () => probe.current!;
  if (opts.initial) act(() => (opts.initial!.connected ? p().actions.setConnected({ ...SESSION, ...opts.initial }) : p().actions.setTakeover(opts.initial!.takeover ?? "sysProxy")));
  return { app, p, view };
}

const toasts = (kind?: string) =>
  [...document.querySelectorAll(kind ? `.toast-${kind}` : ".toast")].map((e) => [
    e.querySelector(".toast-message")?.textContent ?? "",
    e.querySelector(".toast-sub")?.textContent ?? "",
  ]);
const order = (app: FakeApp) => app.calls.map((c) => c[0]).filter((n) => !n.startsWith("plugin:") && n !== "ui_log_error");
const dialogTitle = () => document.querySelector(".confirm-head")?.textContent ?? null;
const press = (name: string) => act(async () => void fireEvent.click(screen.getByRole("button", { name })));

describe("connect toggle", () => {
  it("connects through refresh, precheck, the engine wait and the takeover", async () => {
    const { app, p } = mount({});
    await act(() => p().toggle());
    expect(order(app)).toEqual(["tun_needs_elevation", "tun_needs_grant", "subscription_refresh", "subscription_precheck", "kernel_status", "takeover_apply"]);
    expect(app.argsOf("takeover_apply")).toEqual([{ kind: "sysProxy" }]);
    expect(p().state).toMatchObject({ connected: true, connecting: false, takeover: "sysProxy", connectedSinceMs: SESSION.connectedSinceMs });
  });

  it("disconnects with endSession true and forgets the start time", async () => {
    const { app, p } = mount({}, { initial: { connected: true } });
    await act(() => p().toggle());
    expect(app.argsOf("takeover_clear")).toEqual([{ kind: "sysProxy", endSession: true }]);
    expect(p().state).toMatchObject({ connected: false, connecting: false, connectedSinceMs: null });
  });

  it.each([
    ["a readable failure", "connection refused", "Network connection failed · You can clear it manually in System Preferences"],
    ["an unreadable failure", "gsettings exploded", "You can clear it manually in System Preferences"],
  ])("a failed disconnect toasts with %s and stays connected", async (_, message, sub) => {
    const { app, p } = mount({ takeover_clear: () => Promise.reject(message) }, { initial: { connected: true } });
    await act(() => p().toggle());
    expect(toasts("error")).toEqual([["Failed to disconnect proxy", sub]]);
    expect(p().state).toMatchObject({ connected: true, connecting: false });
    expect(app.argsOf("ui_log_error")).toEqual([{ scope: "connect.disconnect", message }]);
  });

  it.each([
    ["during a disconnect", { connected: true }],
    ["during a switch", { connected: true }],
  ])("a click %s does nothing", async (when, initial) => {
    const hold = deferred();
    const { app, p } = mount({ takeover_clear: () => hold.promise, takeover_switch: () => hold.promise }, { initial });
    let first: Promise<void>;
    if (when === "during a disconnect") {
      act(() => void (first = p().toggle()));
      await flush();
      expect(p().state.connecting).toBe(true);
    } else {
      act(() => void (first = p().pick("tun")));
      await flush();
      expect(p().switchingTo).toBe("tun");
    }
    await act(() => p().toggle());
    await act(() => p().pick("tun"));
    expect(app.count("takeover_clear") + app.count("takeover_switch")).toBe(1);
    await act(async () => {
      hold.resolve(null);
      await first;
    });
  });

  it("TUN without elevation asks for the restart and never touches subscription or engine", async () => {
    const { app, p } = mount({ tun_needs_elevation: true }, { initial: { takeover: "tun" } });
    let run: Promise<void>;
    act(() => void (run = p().toggle()));
    await flush();
    expect(dialogTitle()).toContain("Administrator required");
    expect(screen.getByText("TUN mode needs administrator privileges. Restart the app as administrator to enable it?")).toBeTruthy();
    await press("Cancel");
    await act(() => run);
    expect(order(app)).toEqual(["tun_needs_elevation"]);
    expect(p().state).toMatchObject({ connected: false, connecting: false, takeover: "tun" });

    // Confirmed: the relaunch is asked for; its failure toasts.
    app.answers.restart_as_admin = () => Promise.reject("os refused");
    act(() => void (run = p().toggle()));
    await flush();
    await press("Restart as administrator");
    await act(() => run);
    expect(app.count("restart_as_admin")).toBe(1);
    expect(toasts("error")).toEqual([["Not elevated — TUN was not enabled", ""]]);
    expect(order(app).filter((n) => n.startsWith("subscription") || n.startsWith("kernel") || n.startsWith("takeover"))).toEqual([]);
  });

  it("the grant road: cancel stops, a failed grant toasts, a grant goes on to connect", async () => {
    const { app, p } = mount({ tun_needs_grant: true, tun_grant: () => Promise.reject("pkexec dismissed") }, { initial: { takeover: "tun" } });
    for (const [button, expected] of [
      ["Cancel", 0],
      ["Authorize", 1],
    ] as const) {
      let run: Promise<void>;
      act(() => void (run = p().toggle()));
      await flush();
      expect(dialogTitle()).toContain("Authorize TUN");
      await press(button);
      await act(() => run);
      expect(app.count("tun_grant")).toBe(expected);
      expect(app.count("takeover_apply")).toBe(0);
    }
    expect(toasts("error")).toEqual([["Authorization failed or was cancelled — TUN was not enabled", ""]]);
    app.answers.tun_grant = null;
    let run: Promise<void>;
    act(() => void (run = p().toggle()));
    await flush();
    await press("Authorize");
    await act(() => run);
    expect(app.argsOf("takeover_apply")).toEqual([{ kind: "tun" }]);
    expect(p().state.connected).toBe(true);
  });

  it("a precheck answering expired shows the expired dialog, stays disconnected, and its button opens profiles", async () => {
    const { app, p } = mount({ subscription_precheck: { ok: false, reason: "expired" } });
    let run: Promise<void>;
    act(() => void (run = p().toggle()));
    await flush();
    expect(dialogTitle()).toContain("Subscription Expired");
    expect(p().state.connecting).toBe(false);
    await press("Go to Plans");
    await act(() => run);
    expect(p().state).toMatchObject({ connected: false, connecting: false, route: "profiles" });
    expect(app.count("takeover_apply") + app.count("kernel_status")).toBe(0);
  });

  it("a precheck without reason uses the texts of other", async () => {
    const { p } = mount({ subscription_precheck: { ok: false } });
    let run: Promise<void>;
    act(() => void (run = p().toggle()));
    await flush();
    expect(dialogTitle()).toContain("Subscription Unavailable");
    await press("Cancel");
    await act(() => run);
    expect(p().state.route).toBe("dashboard");
  });

  it("refresh and precheck failures never block connecting", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { p } = mount({ subscription_refresh: () => Promise.reject("offline"), subscription_precheck: () => Promise.reject("offline") });
    await act(() => p().toggle());
    expect(p().state.connected).toBe(true);
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      "[useConnectGuard] refresh failed, falling through to precheck:",
      "[useConnectGuard] precheck failed, allowing connect:",
    ]);
  });

  it("an engine that stays starting for 6000 ms fails with Request timed out", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { app, p } = mount({ kernel_status: { state: "starting" } });
    let run: Promise<void>;
    act(() => void (run = p().toggle()));
    await act(async () => void (await vi.advanceTimersByTimeAsync(5999)));
    expect(p().state.connecting).toBe(true);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    await act(() => run);
    expect(toasts("error")).toEqual([["Failed to enable proxy", "Request timed out"]]);
    expect(app.count("kernel_start")).toBe(0);
    expect(app.count("takeover_apply")).toBe(0);
    expect(p().state).toMatchObject({ connected: false, connecting: false });
  });

  it.each([
    ["starts a stopped engine and waits for its running event", { state: "stopped" }, { state: "running" }, true, null],
    ["a failed event with its error", { state: "failed" }, { state: "failed", error: "bind: address in use" }, false, "bind: address in use"],
    ["a failed event without error", { state: "stopped" }, { state: "failed" }, false, "Kernel failed to start"],
  ])("the engine wait %s", async (_, first, event, connects, logged) => {
    let n = 0;
    const { app, p } = mount({ kernel_status: () => (n++ === 0 ? first : { state: "starting" }) });
    let run: Promise<void>;
    act(() => void (run = p().toggle()));
    await flush();
    expect(app.count("kernel_start")).toBe(1);
    act(() => app.push("kernel:state-changed", event));
    await act(() => run);
    expect(p().state.connected).toBe(connects);
    if (logged) expect(app.argsOf("ui_log_error")).toEqual([{ scope: "connect.enable", message: logged }]);
  });

  it("a takeover answering no active session fails the connect", async () => {
    const { app, p } = mount({ takeover_apply: { takeover: "sysProxy", connectedSinceMs: null } });
    await act(() => p().toggle());
    expect(p().state.connected).toBe(false);
    expect(toasts("error")).toEqual([["Failed to enable proxy", ""]]);
    expect(app.argsOf("ui_log_error")).toEqual([{ scope: "connect.enable", message: "takeover_apply returned no active session" }]);
  });
});

describe("takeover switch", () => {
  it("picking the current kind, or picking while disconnected, never switches", async () => {
    const { app, p } = mount({});
    await act(() => p().pick("sysProxy"));
    await act(() => p().pick("tun"));
    expect(p().state.takeover).toBe("tun");
    expect(app.count("takeover_switch")).toBe(0);
  });

  it("switches while connected and shows the target meanwhile", async () => {
    const hold = deferred();
    const { app, p } = mount({ takeover_switch: () => hold.promise }, { initial: { connected: true } });
    let run: Promise<void>;
    act(() => void (run = p().pick("tun")));
    await flush();
    expect(p().switchingTo).toBe("tun");
    await act(async () => {
      hold.resolve(null);
      await run;
    });
    expect(app.argsOf("takeover_switch")).toEqual([{ from: "sysProxy", to: "tun" }]);
    expect(p().state).toMatchObject({ connected: true, takeover: "tun", switchingTo: null });
  });

  it("a switch after a grant waits for the engine first", async () => {
    const { app, p } = mount({ tun_needs_grant: true }, { initial: { connected: true } });
    let run: Promise<void>;
    act(() => void (run = p().pick("tun")));
    await flush();
    await press("Authorize");
    await act(() => run);
    expect(order(app).slice(-3)).toEqual(["tun_grant", "kernel_status", "takeover_switch"]);
  });

  it.each([
    ["an active session reconnects from it", { takeover: "tun", connectedSinceMs: 5 }, { connected: true, takeover: "tun", connectedSinceMs: 5 }, null],
    ["kind none disconnects and keeps the pick", { takeover: "none", connectedSinceMs: null }, { connected: false, takeover: "tun" }, null],
    ["a kind without start time keeps the state", { takeover: "tun", connectedSinceMs: null }, { connected: true, takeover: "sysProxy" }, "[useTakeoverSwitch] active session missing start time; retaining connection state"],
    ["a failed query keeps the state", () => Promise.reject("gone"), { connected: true, takeover: "sysProxy" }, "[useTakeoverSwitch] session reconciliation failed; retaining connection state:"],
  ])("a failed switch reconciles: %s", async (_, session, expected, warned) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { p } = mount({ takeover_switch: () => Promise.reject("switch broke"), takeover_get_session: session }, { initial: { connected: true } });
    await act(() => p().pick("tun"));
    expect(toasts("error")).toEqual([["Failed to switch takeover mode", ""]]);
    expect(p().state).toMatchObject({ ...expected, switchingTo: null });
    if (warned) expect(warn.mock.calls.map((c) => c[0])).toContain(warned);
  });
});

describe("shell hooks", () => {
  it("restore a live session with its first start time", async () => {
    const { app, p } = mount({ takeover_get_session: { takeover: "sysProxy", connectedSinceMs: 42 } }, { shellHooks: true });
    await flush();
    expect(p().state).toMatchObject({ connected: true, connectedSinceMs: 42 });
    expect(app.count("kernel_status")).toBe(0);
  });

  it("one failed event while connected clears the takeover once and toasts", async () => {
    const { app, p } = mount({}, { shellHooks: true, initial: { connected: true } });
    await flush();
    for (let i = 0; i < 2; i++) {
      act(() => app.push("kernel:state-changed", { state: "failed", error: "killed" }));
      await flush();
    }
    expect(app.argsOf("takeover_clear")).toEqual([{ kind: "sysProxy", endSession: false }]);
    expect(toasts("warn")).toEqual([["Reverted to direct connection", "Kernel stopped unexpectedly · system proxy reset"]]);
    expect(p().state.connected).toBe(false);
  });

  it("a TUN the engine could not start again ends the connection with its reason", async () => {
    const { app, p } = mount({}, { shellHooks: true, initial: { connected: true, takeover: "tun" } });
    await flush();
    act(() => app.push("takeover:tun-failed", "kernel: TUN mode could not start: interface lo exists and is not a TUN device"));
    await flush();
    expect(toasts("error")).toEqual([["TUN mode stopped — disconnected", "TUN mode could not start: interface lo exists and is not a TUN device"]]);
    expect(p().state.connected).toBe(false);
    // The application ended the takeover itself.
    expect(app.count("takeover_clear")).toBe(0);
  });

  it("a failed clear still reverts", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { app, p } = mount({ takeover_clear: () => Promise.reject("nope") }, { shellHooks: true, initial: { connected: true } });
    await flush();
    act(() => app.push("kernel:state-changed", { state: "failed" }));
    await flush();
    expect(p().state.connected).toBe(false);
    expect(toasts("warn")).toHaveLength(1);
  });

  it("the tray follows the state, toggles the connection and hears idle at unmount", async () => {
    const { app, p, view } = mount({}, { shellHooks: true });
    await flush();
    act(() => app.push("tray:toggle-connect"));
    await flush();
    expect(p().state.connected).toBe(true);
    act(() => app.push("tray:toggle-connect"));
    await flush();
    expect(p().state.connected).toBe(false);
    // The top bar's button reaches the same toggle.
    act(() => connectToggle.get()!.run());
    await flush();
    expect(p().state.connected).toBe(true);
    view.unmount();
    expect(connectToggle.get()).toBeNull();
    expect(app.argsOf("tray_set_status").map((a) => a.status)).toEqual(["idle", "sysProxy", "idle", "sysProxy", "idle"]);
  });

  it.each([
    [false, "sysProxy", "idle"],
    [true, "sysProxy", "sysProxy"],
    [true, "tun", "tun"],
    [true, "none", "idle"],
  ])("tray status connected=%s kind=%s is %s", (connected, kind, status) => {
    expect(trayStatus(connected, kind)).toBe(status);
  });

  it("after an elevated relaunch connects with tun once, and not again on remount", async () => {
    const { app, view } = mount({ should_resume_tun: true }, { shellHooks: true });
    await flush();
    await flush();
    expect(app.argsOf("takeover_apply")).toEqual([{ kind: "tun" }]);
    view.unmount();
    const again = mount({ should_resume_tun: true }, { shellHooks: true });
    await flush();
    await flush();
    expect(again.app.count("takeover_apply")).toBe(0);
    expect(again.p().state.takeover).toBe("sysProxy");
  });
});
