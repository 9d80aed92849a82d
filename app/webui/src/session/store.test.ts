// The session store: hydrate against the application, the legacy keys,
// shared refreshes, dead sessions; the device identity.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setClient } from "../ipc/transport";
import { installFakeApp } from "../test/fakeApp";
import { deviceFields, deviceId, DEVICE_ID_KEY, resetDeviceMeta, uuidV4 } from "./device";
import { LEGACY_SESSION_KEY, LEGACY_TOKEN_KEY, SessionStore, type Session } from "./store";

const now = () => Math.floor(Date.now() / 1000);
const session = (over: Partial<Session> = {}): Session => ({
  access_token: "a",
  access_expired_ts: now() + 7200,
  refresh_token: "r",
  refresh_expired_ts: now() + 86400,
  ...over,
});

beforeEach(() => {
  localStorage.clear();
  resetDeviceMeta();
});
afterEach(() => {
  setClient(null);
  vi.restoreAllMocks();
});

describe("hydrate", () => {
  it("holds the application's session; an expired refresh token gives the notice expired", async () => {
    localStorage.setItem(LEGACY_TOKEN_KEY, "t");
    const dead = session({ refresh_expired_ts: now() });
    installFakeApp({ session_get: dead });
    const s = new SessionStore();
    await s.hydrate();
    expect(s.current()).toEqual(dead);
    expect(s.notice()).toBe("expired");
    expect(s.usable()).toBe(false);
    expect(localStorage.getItem(LEGACY_TOKEN_KEY)).toBeNull();
  });

  it("drops a session the application no longer holds: notice revoked, one more generation", async () => {
    installFakeApp({ session_get: null });
    const s = new SessionStore();
    s.replace(session());
    const g = s.generation();
    await s.hydrate();
    expect(s.current()).toBeNull();
    expect([s.notice(), s.generation()]).toEqual(["revoked", g + 1]);
  });

  it("session_get failing counts as no session", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeApp({ session_get: () => Promise.reject("keyring locked") });
    const s = new SessionStore();
    await s.hydrate();
    expect([s.current(), s.notice(), s.generation()]).toEqual([null, null, 0]);
  });

  it.each([
    ["valid", session(), true],
    ["an empty refresh token", session({ refresh_token: "" }), false],
    ["a zero expiry", session({ access_expired_ts: 0 }), false],
  ])("a legacy session with %s moves into the application: %s", async (_, legacy, moved) => {
    localStorage.setItem(LEGACY_SESSION_KEY, JSON.stringify(legacy));
    localStorage.setItem(LEGACY_TOKEN_KEY, "old");
    const app = installFakeApp({ session_get: null });
    const s = new SessionStore();
    await s.hydrate();
    expect(app.argsOf("session_set")).toEqual(moved ? [{ session: legacy }] : []);
    expect(s.current()).toEqual(moved ? legacy : null);
    expect(localStorage.getItem(LEGACY_SESSION_KEY) === null).toBe(moved);
  });

  it("a set while session_get runs wins", async () => {
    let answer!: (v: unknown) => void;
    installFakeApp({ session_get: () => new Promise((r) => (answer = r)), session_set: null });
    const s = new SessionStore();
    const h = s.hydrate();
    const mine = session({ access_token: "mine" });
    await s.set(mine);
    answer(session({ access_token: "stale" }));
    await h;
    expect(s.current()!.access_token).toBe("mine");
  });
});

describe("set and clear", () => {
  it("set counts a generation even when session_set fails, and passes the failure on", async () => {
    installFakeApp({ session_set: () => Promise.reject("no keyring") });
    const s = new SessionStore();
    await expect(s.set(session())).rejects.toBe("no keyring");
    expect([s.generation(), s.current()]).toEqual([1, null]);
  });
  it("clear drops the session first and reports whether the application removed its copy", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const app = installFakeApp({ session_clear: () => Promise.reject("dbus gone") });
    const s = new SessionStore();
    s.replace(session());
    expect(await s.clear("revoked")).toBe(false);
    expect([s.current(), s.notice(), app.count("session_clear")]).toEqual([null, "revoked", 1]);
  });
});

describe("refresh", () => {
  it("two plain refreshes share one auth_refresh; a forced one during them starts a second", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const app = installFakeApp({ device_meta: { hostname: "h", os: "Linux x", app_version: "1" }, auth_refresh: () => new Promise((r) => answers.push(r)) });
    const s = new SessionStore();
    s.replace(session());
    const a = s.refresh();
    const b = s.refresh();
    const f = s.refresh(true);
    const g = s.refresh(true);
    const plainAfterForced = s.refresh();
    await vi.waitFor(() => expect(app.count("auth_refresh")).toBe(2));
    expect(app.argsOf("auth_refresh").map((x) => x.force)).toEqual([false, true]);
    answers[0](session({ access_token: "p" }));
    answers[1](session({ access_token: "f" }));
    expect((await a).access_token).toBe("p");
    expect((await b).access_token).toBe("p");
    expect((await f).access_token).toBe("f");
    expect((await g).access_token).toBe("f");
    expect((await plainAfterForced).access_token).toBe("f");
    expect(s.current()!.access_token).toBe("f");
    // Settled refreshes are not shared.
    const later = s.refresh();
    await vi.waitFor(() => expect(app.count("auth_refresh")).toBe(3));
    answers[2](session());
    await later;
  });

  it.each([
    ["rejected", true],
    ["no-session", true],
    ["network", false],
    ["server-unavailable", false],
  ])("a %s failure signs out: %s", async (kind, out) => {
    installFakeApp({ auth_refresh: () => Promise.reject({ kind, message: "x" }), session_clear: null });
    const s = new SessionStore();
    const hook = vi.fn();
    s.setSignOutHook(hook);
    s.replace(session());
    await expect(s.refresh(true)).rejects.toMatchObject({ kind });
    expect(s.current() === null).toBe(out);
    expect(hook).toHaveBeenCalledTimes(out ? 1 : 0);
  });

  it("without a session it signs out and fails with NO_SESSION; the device fields are empty when they cannot be built", async () => {
    const app = installFakeApp({ device_meta: () => Promise.reject("no"), auth_refresh: session() });
    const s = new SessionStore();
    const hook = vi.fn();
    s.setSignOutHook(hook);
    await expect(s.refresh()).rejects.toThrow("NO_SESSION");
    expect(hook).toHaveBeenCalledOnce();
    s.replace(session());
    await s.refresh();
    expect(app.argsOf("auth_refresh")[0].device).toEqual({});
  });
});

describe("device identity", () => {
  it("a v4 UUID from random bytes, lower-case, 36 characters", () => {
    expect(uuidV4((b) => b.fill(0xff))).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(uuidV4((b) => b.fill(0))).toBe("00000000-0000-4000-8000-000000000000");
    expect(uuidV4()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
  it("is kept in local storage; without it every call makes a new one", () => {
    const id = deviceId();
    expect(localStorage.getItem(DEVICE_ID_KEY)).toBe(id);
    expect(deviceId()).toBe(id);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(deviceId()).not.toBe(deviceId());
  });
  it("device metadata is fetched once; a failed fetch is not kept", async () => {
    let n = 0;
    const app = installFakeApp({ device_meta: () => (n++ === 0 ? Promise.reject("busy") : { hostname: "box", os: "Linux 6", app_version: "0.2.11" }) });
    await expect(deviceFields()).rejects.toBe("busy");
    const f = await deviceFields();
    await deviceFields();
    expect(f).toEqual({ device_uuid: deviceId(), device_name: "box", platform: "desktop", os: "Linux 6", app_version: "0.2.11" });
    expect(app.count("device_meta")).toBe(2);
  });
});
