import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../feedback/FeedbackProviders";
import i18n from "../i18n";
import { setClient } from "../ipc/transport";
import { api } from "../session";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { FakeClock } from "../test/fakeClock";
import { BootGate } from "./BootGate";
import { GUEST_CONFIG_KEY } from "./guestCache";
import { resetOriginForTests } from "./origin";
import { resetResumeForTests } from "./resume";
import { backoffMs, createRetryLoop } from "./retryLoop";
import { beforeBreadcrumb, forwardsOn, makeBridgeTransport, resetForwardingForTests, scrubBreadcrumb, stripUrl } from "./sentry";
import { shouldRetry } from "./readCache";

vi.mock("../session", async (orig) => ({
  ...(await orig<typeof import("../session")>()),
  AuthGate: () => <div data-testid="auth-gate" />,
}));

beforeAll(() => i18n.changeLanguage("en-US"));
// The service client goes through fetch here, so the script below answers it.
const adapter = api.defaults.adapter;
beforeEach(() => {
  api.defaults.adapter = "fetch";
  localStorage.clear();
  resetOriginForTests();
  resetResumeForTests();
  resetForwardingForTests();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  api.defaults.adapter = adapter;
  cleanup();
  setClient(null);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const GUEST = { node_count: 12, website_url: "https://svc.test" };
const FUTURE = Math.floor(Date.now() / 1000) + 86400;
const SESSION = { access_token: "a", refresh_token: "r", access_expired_ts: FUTURE, refresh_expired_ts: FUTURE };

type Reply = "ok" | "down" | { status: number; message?: string };
// The guest configuration endpoint answers from a script, one reply per
// request (the last one repeats); each reply takes `delay` ms of the clock.
function scriptService(clock: FakeClock, replies: Reply[], delay = 0) {
  const log: string[] = [];
  let i = 0;
  const fetchFn = vi.fn(async (req: string | Request) => {
    log.push(typeof req === "string" ? req : req.url);
    const r = replies[Math.min(i++, replies.length - 1)];
    if (delay) await new Promise<void>((res) => clock.setTimeout(() => res(), delay));
    if (r === "down") throw new TypeError("Failed to fetch");
    if (r === "ok") return new Response(JSON.stringify({ data: GUEST }), { status: 200 });
    return new Response(JSON.stringify({ message: r.message ?? "" }), { status: r.status });
  });
  vi.stubGlobal("fetch", fetchFn);
  return { log, set: (next: Reply[]) => ((replies = next), (i = 0)) };
}

function mount(answers: Record<string, unknown> = {}) {
  const clock = new FakeClock();
  const app = installFakeApp({
    resolve_panel_url: { url: "https://svc.test", index: null, total: null },
    session_get: null,
    takeover_get_session: { takeover: "none", connectedSinceMs: null },
    ...answers,
  });
  render(
    <FeedbackProviders clock={clock}>
      <BootGate clock={clock} />
    </FeedbackProviders>,
  );
  return { clock, app };
}

const title = () => document.querySelector(".boot-title")?.textContent ?? null;
const opened = () => !!screen.queryByTestId("auth-gate");
const forces = (app: FakeApp) => app.argsOf("resolve_panel_url").map((a) => a.force);

describe("retry loop", () => {
  it.each([
    [0, 2000],
    [1, 4000],
    [2, 8000],
    [3, 16000],
    [4, 30000],
    [5, 30000],
    [40, 30000],
  ])("after failure %i waits %i ms", (n, ms) => expect(backoffMs(n)).toBe(ms));

  it("an attempt that throws counts as failed; a success stops the loop", async () => {
    const clock = new FakeClock();
    const results = [new Error("x"), false, true];
    let n = 0;
    const loop = createRetryLoop(async () => {
      const r = results[n++];
      if (r instanceof Error) throw r;
      return r as boolean;
    }, clock);
    await loop.start();
    await clock.advance(2000);
    await clock.advance(4000);
    await clock.advance(60000);
    expect(n).toBe(3);
    expect(clock.pending()).toBe(0);
  });
});

describe("boot gate", () => {
  it("holds Initializing for 1500 ms after a fast failure, then backs off 2/4/8/16/30/30 s, forced after the first", async () => {
    const { clock, app } = mount();
    scriptService(clock, ["down"], 200);
    await clock.advance(1499);
    expect(title()).toBe("Initializing");
    await clock.advance(1);
    expect(title()).toBe("Connecting");
    expect(screen.getByText("Connection temporarily unavailable. Startup will continue automatically when it recovers.")).toBeTruthy();
    const at: number[] = [];
    let seen = app.count("resolve_panel_url");
    for (let t = 0; t < 95000; t += 100) {
      await clock.advance(100);
      if (app.count("resolve_panel_url") > seen) {
        seen = app.count("resolve_panel_url");
        at.push(clock.t);
      }
    }
    // Each retry starts when the previous one's 200 ms answer has come back.
    const gaps = at.map((t, i) => t - (i === 0 ? 1500 : at[i - 1] + 200));
    expect(gaps).toEqual([2000, 4000, 8000, 16000, 30000, 30000]);
    expect(forces(app)).toEqual([false, true, true, true, true, true, true]);
    expect(opened()).toBe(false);
  });

  it("shows the recovery actions after 15 s, with the error details; the service coming back opens the gate on the next retry", async () => {
    const { clock } = mount();
    const svc = scriptService(clock, ["down"]);
    await clock.advance(14999);
    expect(screen.queryByText("Retry now")).toBeNull();
    await clock.advance(1);
    expect(screen.getByText("Connecting is taking longer than usual. We'll keep trying automatically; you can come back later.")).toBeTruthy();
    expect(screen.getByText("Show error details")).toBeTruthy();
    expect(document.querySelector(".boot-details code")!.textContent).toBe("NET_UNREACHABLE · ERR_NETWORK · Network connection failed, please check and retry · panel=fixed");
    expect(screen.queryByText("Continue offline")).toBeNull();
    svc.set(["ok"]);
    await clock.advance(16000);
    expect(opened()).toBe(true);
    expect(JSON.parse(localStorage.getItem(GUEST_CONFIG_KEY)!)).toEqual(GUEST);
  });

  it.each([
    ["a 503 answer", { status: 503, message: "maintenance" }, {}, "SRV_FAULT · HTTP 503 · maintenance · panel=#2/3"],
    ["a 404 answer", { status: 404 }, {}, "UNKNOWN_ERR · Request failed with status code 404 · panel=#2/3"],
    ["an origin that does not resolve", "ok", { resolve_panel_url: () => Promise.reject("all candidates failed") }, "PANEL_UNREACHABLE · all candidates failed"],
  ] as const)("classifies %s", async (_, reply, answers, details) => {
    const { clock } = mount({ resolve_panel_url: { url: "https://svc.test", index: 2, total: 3 }, ...answers });
    scriptService(clock, [reply as Reply]);
    await clock.advance(15000);
    expect(document.querySelector(".boot-details code")!.textContent).toBe(details);
  });

  it("Retry now during a wait runs at once and cancels the scheduled run; during an attempt it runs one more right after", async () => {
    const { clock, app } = mount();
    scriptService(clock, ["down"], 1000);
    await clock.advance(15000);
    // Attempts so far: 0 s (+1.5), 3.5 s, 8.5 s; the next is due at 18.5 s.
    expect(app.count("resolve_panel_url")).toBe(3);
    await act(async () => void fireEvent.click(screen.getByText("Retry now")));
    await clock.advance(0);
    expect(app.count("resolve_panel_url")).toBe(4);
    expect(screen.getByText("Retrying…")).toBeTruthy();
    expect((screen.getByText("Retrying…") as HTMLButtonElement).disabled).toBe(true);
    // Mid-attempt: remembered, run right after this one.
    window.dispatchEvent(new Event("online"));
    await clock.advance(1000);
    expect(app.count("resolve_panel_url")).toBe(5);
    await clock.advance(1000);
    // Back to the schedule; nothing from the cancelled 18.5 s run.
    await clock.advance(2000);
    expect(app.count("resolve_panel_url")).toBe(5);
    expect(forces(app).slice(3)).toEqual([true, true]);
  });

  it("offers Continue offline only with a cached configuration and a session, and it opens the gate and resumes", async () => {
    for (const cached of [false, true]) {
      if (cached) localStorage.setItem(GUEST_CONFIG_KEY, JSON.stringify(GUEST));
      const { clock, app } = mount({ session_get: SESSION, subscription_bootstrap: { data: { is_available: true } } });
      scriptService(clock, ["down"]);
      await clock.advance(15000);
      expect(screen.getByText("Connection temporarily unavailable. You will be signed in automatically when it recovers.")).toBeTruthy();
      expect(!!screen.queryByText("Continue offline")).toBe(cached);
      if (cached) {
        const bootstraps = app.count("subscription_bootstrap");
        await act(async () => void fireEvent.click(screen.getByText("Continue offline")));
        await clock.advance(0);
        expect(opened()).toBe(true);
        expect(app.count("subscription_bootstrap")).toBe(bootstraps + 1);
        const probes = app.count("resolve_panel_url");
        await clock.advance(60000);
        expect(app.count("resolve_panel_url")).toBe(probes);
      }
      cleanup();
    }
  });

  it("a reload with an active takeover and a cached configuration opens without probing and refreshes in the background", async () => {
    localStorage.setItem(GUEST_CONFIG_KEY, JSON.stringify({ node_count: 1 }));
    const { clock, app } = mount({
      session_get: SESSION,
      takeover_get_session: { takeover: "sysProxy", connectedSinceMs: 7 },
      current_panel_url: "https://current.test",
    });
    const svc = scriptService(clock, ["ok"]);
    await clock.advance(0);
    expect(opened()).toBe(true);
    // No minimum display, no session-resume bootstrap.
    expect(clock.t).toBe(0);
    expect(app.count("subscription_bootstrap")).toBe(0);
    expect(forces(app)).toEqual([false]);
    expect(svc.log).toEqual(["https://svc.test/api/v1/app/desktop/comm/config"]);
    expect(JSON.parse(localStorage.getItem(GUEST_CONFIG_KEY)!)).toEqual(GUEST);
    expect(app.calls.map((c) => c[0]).filter((n) => n === "current_panel_url" || n === "resolve_panel_url")).toEqual(["current_panel_url", "resolve_panel_url"]);
  });

  it("a restart signed in runs subscription_bootstrap, the configuration bootstrap and kernel_start in that order", async () => {
    const { clock, app } = mount({ session_get: SESSION, subscription_bootstrap: { data: { is_available: true } }, config_load: { version: 1 } });
    scriptService(clock, ["ok"]);
    await clock.advance(1500);
    expect(opened()).toBe(true);
    const names = app.calls.map((c) => c[0]);
    const at = (n: string) => names.indexOf(n);
    expect(app.argsOf("subscription_bootstrap")).toEqual([{ freshLogin: false }]);
    expect(at("subscription_bootstrap")).toBeLessThan(at("config_bootstrap"));
    expect(at("config_bootstrap")).toBeLessThan(at("kernel_start"));
    expect(at("kernel_start")).toBeGreaterThan(0);
  });

  it.each([
    ["depleted", { data: { is_available: true, is_traffic_depleted: true } }],
    ["suspended", { data: { is_available: true, is_suspend: true } }],
    ["missing", null],
  ])("an unusable subscription (%s) starts neither configuration nor engine", async (_, snapshot) => {
    const { clock, app } = mount({ session_get: SESSION, subscription_bootstrap: snapshot });
    scriptService(clock, ["ok"]);
    await clock.advance(1500);
    expect(app.count("subscription_bootstrap")).toBe(1);
    expect(app.count("config_bootstrap") + app.count("kernel_start")).toBe(0);
  });

  it("auth:expired before the gate opens shuts the session down and drops the cached configuration", async () => {
    localStorage.setItem(GUEST_CONFIG_KEY, JSON.stringify(GUEST));
    const { clock, app } = mount({ session_get: SESSION, subscription_bootstrap: null });
    scriptService(clock, ["down"]);
    await clock.advance(15000);
    expect(screen.getByText("Continue offline")).toBeTruthy();
    act(() => app.push("auth:expired"));
    await clock.advance(0);
    expect(app.count("takeover_shutdown")).toBe(1);
    expect(app.count("session_clear")).toBe(1);
    expect(localStorage.getItem(GUEST_CONFIG_KEY)).toBeNull();
    expect(screen.queryByText("Continue offline")).toBeNull();
  });
});

describe("error reporting", () => {
  it.each([
    ["https://svc.test/api/v1/passport/auth/login?email=a@b.c&token=t#frag", "https://svc.test/api/v1/passport/auth/login"],
    ["https://svc.test/oauth/poll#state=secret", "https://svc.test/oauth/poll"],
    ["/index.html", "/index.html"],
  ])("strips %s", (url, out) => expect(stripUrl(url)).toBe(out));

  it("scrubs request and navigation breadcrumbs, and URLs inside messages", () => {
    expect(
      scrubBreadcrumb({
        category: "fetch",
        message: "GET https://svc.test/x?email=a@b.c failed",
        data: { url: "https://svc.test/x?state=s", method: "GET", status_code: 200, from: "/#/login?token=t", to: "/#/home" },
      }),
    ).toEqual({
      category: "fetch",
      message: "GET https://svc.test/x failed",
      data: { url: "https://svc.test/x", method: "GET", status_code: 200, from: "/", to: "/" },
    });
  });

  it("forwards breadcrumbs except the invoke endpoint's, keeps none, and the first failed forward turns both forwards off", async () => {
    const app = installFakeApp({ "plugin:sentry|breadcrumb": () => Promise.reject("bridge down") });
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(beforeBreadcrumb({ category: "fetch", data: { url: "http://ipc.localhost/kernel_status" } })).toBeNull();
    expect(beforeBreadcrumb({ category: "xhr", data: { url: "ipc://localhost/x" } })).toBeNull();
    expect(app.count("plugin:sentry|breadcrumb")).toBe(0);
    expect(beforeBreadcrumb({ category: "ui.click", message: "button" })).toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    expect(app.count("plugin:sentry|breadcrumb")).toBe(1);
    expect(forwardsOn()).toBe(false);
    const transport = makeBridgeTransport({ url: "https://x.invalid", recordDroppedEvent: () => {} } as never);
    const sent = await transport.send([{}, [[{ type: "event" }, { message: "boom" }]]] as never);
    expect(sent).toMatchObject({ statusCode: 200 });
    beforeBreadcrumb({ category: "ui.click", message: "again" });
    expect(app.count("plugin:sentry|envelope")).toBe(0);
    expect(app.count("plugin:sentry|breadcrumb")).toBe(1);
  });

  it("hands each envelope body to the application and answers 200", async () => {
    const app = installFakeApp({});
    const transport = makeBridgeTransport({ url: "https://x.invalid", recordDroppedEvent: () => {} } as never);
    expect(await transport.send([{ event_id: "e1" }, [[{ type: "event" }, { message: "boom" }]]] as never)).toMatchObject({ statusCode: 200 });
    const [{ envelope }] = app.argsOf("plugin:sentry|envelope") as { envelope: string }[];
    expect(envelope.split("\n").map((l) => JSON.parse(l))).toEqual([{ event_id: "e1" }, { type: "event" }, { message: "boom" }]);
  });
});

describe("read cache", () => {
  it.each([
    [{ status: 408 }, true],
    [{ status: 429 }, true],
    [{ response: { status: 502 } }, true],
    [{ status: 503 }, true],
    [{ status: 504 }, true],
    [{ status: 500 }, false],
    [{ status: 401 }, false],
    [new Error("Network Error"), true],
  ])("retries %o: %s", (err, yes) => expect(shouldRetry(err)).toBe(yes));
});
