// The session gate: hand-over order and overlay timings, the sign-out
// sequence and its causes, and the failures on the way.
import { act, cleanup, render, screen } from "@testing-library/react";
import { SWRConfig } from "swr";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthScreen } from "../auth/AuthScreen";
import { FeedbackProviders } from "../feedback/FeedbackProviders";
import i18n from "../i18n/index";
import { setClient } from "../ipc/transport";
import { signOutEntry } from "../shell/registry";
import { resetSubscriptionStore } from "../subscription/store";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { FakeClock } from "../test/fakeClock";
import { AuthGate, type HandOver } from "./AuthGate";
import { deviceId } from "./device";
import { GuestConfigProvider } from "./guestConfig";
import * as service from "./service";
import { sessionStore, type Session } from "./store";

// The first render of a screen is slow on a loaded machine.
vi.setConfig({ testTimeout: 20000 });

vi.mock("./service", async (orig) => ({ ...(await orig<typeof import("./service")>()), userInfo: vi.fn(), userDevices: vi.fn(), logout: vi.fn() }));
const svc = vi.mocked(service);

const NOW = Math.floor(Date.now() / 1000);
const S = (n: number): Session => ({ access_token: `a${n}`, access_expired_ts: NOW + 7200, refresh_token: `r${n}`, refresh_expired_ts: NOW + 86400 });
const USABLE = { data: { plan: { id: 1 }, is_available: true }, last_error: null };
const UNUSABLE = { data: { plan: { id: 1 }, is_available: true, is_traffic_depleted: true }, last_error: null };

let app: FakeApp;
let clock: FakeClock;
let handOver: HandOver;
const order: string[] = [];

beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  vi.clearAllMocks();
  order.length = 0;
  resetSubscriptionStore();
  clock = new FakeClock();
  const note = (name: string, value: unknown = null) => () => (order.push(name), value);
  app = installFakeApp({
    session_set: note("session_set"),
    session_clear: note("session_clear"),
    subscription_bootstrap: note("subscription_bootstrap", USABLE),
    config_bootstrap: note("config_bootstrap"),
    kernel_start: note("kernel_start"),
    takeover_shutdown: note("takeover_shutdown"),
    subscription_shutdown: note("subscription_shutdown"),
    config_shutdown: note("config_shutdown"),
  });
  svc.userInfo.mockImplementation(async () => (order.push("user/info"), { data: { email: "a@b.c", balance: 0, commission_balance: 0 } }) as never);
  svc.userDevices.mockImplementation(async () => (order.push("user/devices"), { data: [] }) as never);
  svc.logout.mockImplementation(async (s) => (order.push(`user/logout ${s.access_token} ${s.refresh_token}`), { data: null }) as never);
  await act(async () => void (await sessionStore.clear()));
  order.length = 0;
});
afterEach(() => {
  cleanup();
  setClient(null);
  vi.restoreAllMocks();
});

function mount() {
  return render(
    <SWRConfig value={{ provider: () => new Map() }}>
      <FeedbackProviders clock={clock}>
        <AuthGate
          clock={clock}
          shell={<div>SHELL</div>}
          signIn={(h) => {
            handOver = h;
            return <div>SIGN-IN</div>;
          }}
        />
      </FeedbackProviders>
    </SWRConfig>,
  );
}
const overlay = () => document.querySelector(".session-overlay") as HTMLElement | null;
const shown = () => (screen.queryByText("SHELL") ? "shell" : screen.queryByText("SIGN-IN") ? "sign-in" : "none");

describe("hand-over", () => {
  it("stores the session, bootstraps, warms the reads, syncs and starts the engine, then shows the shell", async () => {
    mount();
    let done = false;
    await act(async () => void handOver(S(1)).then(() => (done = true)));
    expect(overlay()!.dataset.status).toBe("connecting");
    expect(overlay()!.classList.contains("opaque")).toBe(true);
    await clock.advance(300);
    expect(order).toEqual(["session_set", "subscription_bootstrap", "user/info", "user/devices", "config_bootstrap", "kernel_start"]);
    expect(app.argsOf("subscription_bootstrap")).toEqual([{ freshLogin: true }]);
    expect(done).toBe(true);
    expect(shown()).toBe("shell");
    await clock.advance(499);
    expect(overlay()!.classList.contains("opaque")).toBe(true);
    await clock.advance(1);
    expect(overlay()!.classList.contains("opaque")).toBe(false);
    await clock.advance(700);
    expect(overlay()).toBeNull();
  });

  it("an unusable subscription reaches the shell after syncing and a 350 ms pause, without an engine start", async () => {
    app.answers.subscription_bootstrap = UNUSABLE;
    mount();
    await act(async () => void handOver(S(1)));
    await clock.advance(300);
    expect(overlay()!.dataset.status).toBe("syncing");
    expect(shown()).toBe("sign-in");
    await clock.advance(350);
    expect(shown()).toBe("shell");
    expect(app.count("kernel_start")).toBe(0);
    expect(app.count("config_bootstrap")).toBe(0);
  });

  it("hanging start-up work gives the shell 6000 ms after the hand-over began", async () => {
    app.answers.subscription_bootstrap = () => new Promise(() => {});
    mount();
    await act(async () => void handOver(S(1)));
    await clock.advance(5999);
    expect(shown()).toBe("sign-in");
    await clock.advance(1);
    expect(shown()).toBe("shell");
  });

  it("a failed session_set alerts and fails with the storage text; the sign-in screen stays", async () => {
    app.answers.session_set = () => Promise.reject("keyring locked");
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    mount();
    const text = "Could not save login: local storage is unavailable. Please check your system settings and try again.";
    await act(async () => expect(handOver(S(1))).rejects.toThrow(text));
    expect(alert).toHaveBeenCalledWith(text);
    expect(shown()).toBe("sign-in");
    expect(overlay()).toBeNull();
  });
});

describe("sign-out", () => {
  async function signedIn() {
    mount();
    await act(async () => void handOver(S(1)));
    await clock.advance(3000);
    expect(shown()).toBe("shell");
    order.length = 0;
  }

  it("logout posts the old tokens, then shuts down at 900 ms inside the overlay sequence", async () => {
    await signedIn();
    act(() => signOutEntry.get()!(true));
    expect(order).toEqual(["user/logout a1 r1"]);
    expect(overlay()!.dataset.status).toBe("signing-out");
    await clock.advance(500);
    expect(overlay()!.dataset.status).toBe("clearing");
    await clock.advance(399);
    expect(shown()).toBe("shell");
    await clock.advance(1);
    expect(shown()).toBe("sign-in");
    expect(order.slice(1).sort()).toEqual(["config_shutdown", "session_clear", "subscription_shutdown", "takeover_shutdown"]);
    expect(sessionStore.current()).toBeNull();
    await clock.advance(150);
    expect(overlay()!.dataset.status).toBe("signed-out");
    await clock.advance(1350);
    expect(overlay()).toBeNull();
  });

  it("auth:expired during the logout sequence shuts nothing down twice", async () => {
    await signedIn();
    act(() => signOutEntry.get()!(true));
    await act(async () => app.push("auth:expired"));
    expect(overlay()!.dataset.status).toBe("signing-out");
    await clock.advance(2400);
    expect(app.count("takeover_shutdown")).toBe(1);
    expect(shown()).toBe("sign-in");
  });

  it("a failed session_clear at logout is tried once more, then an error toast", async () => {
    await signedIn();
    vi.spyOn(console, "error").mockImplementation(() => {});
    app.answers.session_clear = () => Promise.reject("secret service gone");
    const before = app.count("session_clear");
    act(() => signOutEntry.get()!(true));
    await clock.advance(1000);
    expect(app.count("session_clear") - before).toBe(2);
    expect(shown()).toBe("sign-in");
    expect(document.querySelector(".toast-error")!.textContent).toContain("Couldn't remove the saved sign-in");
  });

  it("session:revoked naming another device changes nothing; naming this one signs out at once, without the service", async () => {
    await signedIn();
    await act(async () => app.push("session:revoked", "00000000-0000-4000-8000-000000000000"));
    expect([shown(), sessionStore.current()?.access_token]).toEqual(["shell", "a1"]);
    expect(order).toEqual([]);
    await act(async () => app.push("session:revoked", deviceId()));
    expect(shown()).toBe("sign-in");
    expect(svc.logout).not.toHaveBeenCalled();
    expect(overlay()).toBeNull();
  });

  it("auth:expired and a dead refresh sign out once per signed-in period", async () => {
    await signedIn();
    await act(async () => app.push("auth:expired"));
    await act(async () => sessionStore.forcedSignOut());
    expect(shown()).toBe("sign-in");
    expect(app.count("takeover_shutdown")).toBe(1);
  });

  it("a sign-in right after a sign-out waits for its session_clear and shutdown commands", async () => {
    await signedIn();
    let release!: () => void;
    app.answers.session_clear = () => new Promise<void>((r) => (release = () => (order.push("session_clear"), r())));
    await act(async () => app.push("auth:expired"));
    await act(async () => void handOver(S(2)));
    expect(order).not.toContain("session_set");
    await act(async () => release());
    await clock.advance(0);
    expect(order.indexOf("session_clear")).toBeLessThan(order.indexOf("session_set"));
    expect(sessionStore.current()!.access_token).toBe("a2");
  });
});

describe("the sign-in screen after a forced sign-out", () => {
  const EXPIRED = "Your session has expired. Please sign in again.";
  function mountScreen() {
    return render(
      <SWRConfig value={{ provider: () => new Map() }}>
        <FeedbackProviders clock={clock}>
          <AuthGate
            clock={clock}
            shell={<div>SHELL</div>}
            signIn={(h) => {
              handOver = h;
              return (
                <GuestConfigProvider config={{}}>
                  <AuthScreen onSignIn={h} />
                </GuestConfigProvider>
              );
            }}
          />
        </FeedbackProviders>
      </SWRConfig>,
    );
  }
  const notice = () => document.querySelector(".auth-notice")?.textContent ?? null;

  it("a session that expired before start-up shows the expiry notice", async () => {
    app.answers.session_get = { ...S(1), refresh_expired_ts: NOW - 1 };
    await act(async () => sessionStore.hydrate());
    mountScreen();
    expect(notice()).toBe(EXPIRED);
  });

  it.each([
    ["the service rejects the forced refresh after a 401", () => sessionStore.refresh(true).catch(() => {})],
    ["the application reports auth:expired", async () => app.push("auth:expired")],
  ])("%s: the same expiry notice", async (_, end) => {
    app.answers.auth_refresh = () => Promise.reject({ kind: "rejected", message: "refresh token revoked" });
    mountScreen();
    await act(async () => void handOver(S(1)));
    await clock.advance(3000);
    expect(screen.queryByText("SHELL")).not.toBeNull();
    await act(async () => void (await end()));
    await clock.advance(0);
    expect(screen.queryByText("SHELL")).toBeNull();
    expect(notice()).toBe(EXPIRED);
  });
});
