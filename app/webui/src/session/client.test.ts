// The service client against the fake provider service: token attached and
// refreshed ahead of expiry, one shared forced refresh for concurrent 401s,
// the replies that sign out, and the messages callers see.
import https from "node:https";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { isServiceError } from "../i18n/errors";
import i18n from "../i18n/index";
import { setClient } from "../ipc/transport";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { startProvider, type Provider } from "../test/providerService";
import { createServiceClient, deviceLimitOf, errorCode, messageOr, retryDelay } from "./client";
import { SessionStore, type Session } from "./store";

const P = "/api/v1/app/desktop";
let svc: Provider;
let app: FakeApp;
let store: SessionStore;
let api: ReturnType<typeof createServiceClient>;
let signOuts: number;

beforeAll(async () => {
  svc = await startProvider();
  await i18n.changeLanguage("en-US");
}, 30000);
afterAll(() => svc?.stop());

const mint = (access_ttl: number, refresh_ttl = 86400) => svc.control<Session>("/sessions", { access_ttl, refresh_ttl });
const script = (route: string, replies: unknown[]) => svc.control("/script", { route, replies });
const authHeaders = async (p: string) => (await svc.log()).filter((e) => e.path.startsWith(p)).map((e) => e.headers.authorization);

beforeEach(async () => {
  await svc.clearLog();
  // The application's refresh: a new session from the service, stored.
  app = installFakeApp({
    device_meta: { hostname: "host", os: "Linux", app_version: "0.2.11" },
    session_clear: null,
    auth_refresh: async () => mint(7200),
  });
  store = new SessionStore();
  signOuts = 0;
  store.setSignOutHook(() => signOuts++);
  api = createServiceClient(store);
  api.defaults.baseURL = svc.info.main;
  api.defaults.adapter = "http";
  api.defaults.httpsAgent = new https.Agent({ ca: svc.ca });
});
afterEach(() => setClient(null));

async function failure(p: Promise<unknown>) {
  try {
    await p;
  } catch (e) {
    return e as { message: string; response?: { status: number } };
  }
  throw new Error("the call succeeded");
}

describe("service client", () => {
  it.each([
    [3599, 1],
    [3600, 0],
  ])("with %i s of access left it refreshes first %i times", async (ttl, refreshes) => {
    const s = await mint(ttl);
    // The clock held at the second the session was minted: a second that
    // ended on the way would leave 3599 s of 3600.
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime((s.access_expired_ts - ttl) * 1000);
    try {
      store.replace(s);
      const r = await api.get(`${P}/user/info`);
      expect(r.data.data.email).toBe("ada.lovelace@example.com");
      expect(app.count("auth_refresh")).toBe(refreshes);
      expect(app.argsOf("auth_refresh")[0]?.force ?? false).toBe(false);
    } finally {
      vi.useRealTimers();
    }
    const [auth] = await authHeaders(`${P}/user/info`);
    expect(auth).toBe(`Bearer ${store.current()!.access_token}`);
    expect(auth === `Bearer ${s.access_token}`).toBe(refreshes === 0);
  });

  it("sends the headers of every request", async () => {
    store.replace(await mint(7200));
    await api.get(`${P}/user/info`);
    await i18n.changeLanguage("zh-CN");
    await api.get(`${P}/comm/config`, { skipAuth: true });
    await i18n.changeLanguage("en-US");
    const [a, b] = (await svc.log()).filter((e) => e.method === "GET");
    expect(a.headers.accept).toBe("application/json, text/plain, */*");
    expect(a.headers["accept-language"]).toBe("en-US");
    expect(b.headers["accept-language"]).toBe("zh-CN");
    expect(b.headers.authorization).toBeUndefined();
  });

  it("two concurrent 401s cause one forced refresh and two resends with the new token", async () => {
    const s = await mint(7200);
    store.replace(s);
    await script(`${P}/user/info`, [{ status: 401, json: { message: "expired" } }, { status: 401, json: { message: "expired" } }]);
    // The refresh ends only once both requests have had their 401.
    app.answers.auth_refresh = async () => {
      while ((await authHeaders(`${P}/user/info`)).length < 2) await new Promise((r) => setTimeout(r, 20));
      return mint(7200);
    };
    const [a, b] = await Promise.all([api.get(`${P}/user/info`), api.get(`${P}/user/info`)]);
    expect(a.status).toBe(200);
    expect(b.status).toBe(200);
    expect(app.count("auth_refresh")).toBe(1);
    expect(app.argsOf("auth_refresh")[0].force).toBe(true);
    expect(app.argsOf("auth_refresh")[0].device).toMatchObject({ platform: "desktop", device_name: "host" });
    const fresh = `Bearer ${store.current()!.access_token}`;
    expect(await authHeaders(`${P}/user/info`)).toEqual([`Bearer ${s.access_token}`, `Bearer ${s.access_token}`, fresh, fresh]);
  });

  it("a 401 whose forced refresh the service rejects signs out with the expiry notice", async () => {
    store.replace(await mint(7200));
    await script(`${P}/user/info`, [{ status: 401, json: { message: "token revoked" } }]);
    app.answers.auth_refresh = () => Promise.reject({ kind: "rejected", message: "refresh token revoked" });
    await failure(api.get(`${P}/user/info`));
    expect(store.current()).toBeNull();
    expect(store.notice()).toBe("expired");
    expect(signOuts).toBe(1);
  });

  it("a 401 on the resend passes through with the service's message; no second refresh", async () => {
    store.replace(await mint(7200));
    await script(`${P}/user/info`, [{ status: 401, json: { message: "first" } }, { status: 401, json: { message: "still no" } }]);
    const e = await failure(api.get(`${P}/user/info`));
    expect(e.message).toBe("still no");
    expect(isServiceError(e)).toBe(true);
    expect(app.count("auth_refresh")).toBe(1);
    expect(signOuts).toBe(0);
  });

  it("no refresh on a sign-in call's 401 nor without a session", async () => {
    store.replace(await mint(7200));
    await script(`${P}/auth/login`, [{ status: 401, json: { message: "Wrong password", error_code: "INVALID_CREDENTIALS" } }]);
    const e = await failure(api.post(`${P}/auth/login`, {}, { skipAuth: true }));
    expect(e.message).toBe("Wrong password");
    const none = new SessionStore();
    const bare = createServiceClient(none);
    Object.assign(bare.defaults, { baseURL: svc.info.main, adapter: "http", httpsAgent: new https.Agent({ ca: svc.ca }) });
    const e2 = await failure(bare.get(`${P}/user/info`));
    expect(e2.message).toBe("Unauthenticated.");
    expect(app.count("auth_refresh")).toBe(0);
  });

  it.each([
    ["banned", 403, null],
    ["unauthenticated", 403, "expired"],
  ])("error_code %s (status %i) signs out with the notice %s and keeps the client's message", async (code, status, notice) => {
    store.replace(await mint(7200));
    await script(`${P}/user/info`, [{ status, json: { message: "You are banned", error_code: code } }]);
    const e = await failure(api.get(`${P}/user/info`));
    expect(e.message).toBe(`Request failed with status code ${status}`);
    expect(store.current()).toBeNull();
    expect(store.notice()).toBe(notice);
    expect(signOuts).toBe(1);
    expect(app.count("session_clear")).toBe(1);
  });

  it("a 422 joins the texts of every field in order", async () => {
    await script(`${P}/auth/register`, [{ status: 422, json: { message: "invalid", errors: { email: ["taken", "too long"], password: ["short"] } } }]);
    const e = await failure(api.post(`${P}/auth/register`, {}, { skipAuth: true }));
    expect(e.message).toBe("taken, too long, short");
  });

  it("a stalled reply fails with the network text after the time-out", async () => {
    await script(`${P}/comm/config`, [{ stall: true, body: "{" }]);
    api.defaults.timeout = 800;
    const e = await failure(api.get(`${P}/comm/config`, { skipAuth: true }));
    expect(e.message).toBe("Network connection failed, please check and retry");
    const refused = createServiceClient(store);
    Object.assign(refused.defaults, { baseURL: "http://127.0.0.1:1", adapter: "http" });
    expect((await failure(refused.get(`${P}/comm/config`, { skipAuth: true }))).message).toBe("Network connection failed, please check and retry");
  });

  it("a refresh that fails keeps the first error's message", async () => {
    store.replace(await mint(7200));
    app.answers.auth_refresh = () => Promise.reject({ kind: "network", message: "offline" });
    await script(`${P}/user/info`, [{ status: 401, json: { message: "token expired" } }]);
    const e = await failure(api.get(`${P}/user/info`));
    expect(e.message).toBe("token expired");
    expect(store.current()).not.toBeNull();
  });
});

describe("readers of a failed call", () => {
  const err = (data: unknown) => ({ isAxiosError: true, response: { status: 400, data }, message: "m" });
  it.each([
    [{ error_code: "X" }, "X", undefined, undefined],
    [{ error_code: "" }, undefined, undefined, undefined],
    [{ retry_after_seconds: 90.2 }, undefined, 91, undefined],
    [{ retry_after_seconds: 0 }, undefined, undefined, undefined],
    [{ retry_after_seconds: "9" }, undefined, undefined, undefined],
    [{ device_limit: 5, device_count: 6 }, undefined, undefined, { deviceLimit: 5, deviceCount: 6 }],
    [{ device_limit: 5, device_count: 0 }, undefined, undefined, undefined],
    [{ device_limit: 5.5, device_count: 2 }, undefined, undefined, undefined],
  ])("%j", (data, code, delay, limit) => {
    expect(errorCode(err(data))).toBe(code);
    expect(retryDelay(err(data))).toBe(delay);
    expect(deviceLimitOf(err(data))).toEqual(limit);
  });
  it("give nothing for an error that is not the client's", () => {
    const plain = { response: { data: { error_code: "X" } } };
    expect(errorCode(plain)).toBeUndefined();
    expect(messageOr(new Error(""), "fallback")).toBe("fallback");
    expect(messageOr(new Error("own"), "fallback")).toBe("own");
  });
});
