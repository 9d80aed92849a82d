// The sign-in screens against a scripted service: button states, error
// texts and placement, attempt warnings, the rate-limit countdown, Google
// and Apple, the code sender and the sign-up rules.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../feedback/FeedbackProviders";
import i18n from "../i18n/index";
import { setClient } from "../ipc/transport";
import { GuestConfigProvider, type GuestConfig } from "../session/guestConfig";
import * as service from "../session/service";
import { resetDeviceMeta } from "../session/device";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { AuthScreen } from "./AuthScreen";
import { attemptWarning, brandStats, BRAND_STATS_KEY, formatCountdown } from "./logic";

// The first render of a screen is slow on a loaded machine.
vi.setConfig({ testTimeout: 20000 });

vi.mock("../session/service", async (orig) => {
  const real = await orig<typeof import("../session/service")>();
  return { ...real, login: vi.fn(), googleExchange: vi.fn(), appleResult: vi.fn(), checkEmail: vi.fn(), sendEmailVerify: vi.fn(), register: vi.fn(), forget: vi.fn() };
});
const svc = vi.mocked(service);

const SESSION = { access_token: "a", access_expired_ts: 2e9, refresh_token: "r", refresh_expired_ts: 2e9 };
const ok = <T,>(data: T) => Promise.resolve({ code: 0, message: "ok", data });
function serviceError(status: number, data: Record<string, unknown>) {
  return Object.assign(new Error(typeof data.message === "string" ? data.message : `Request failed with status code ${status}`), {
    isAxiosError: true,
    response: { status, data },
  });
}

let app: FakeApp;
let onSignIn: ReturnType<typeof vi.fn<(s: unknown) => Promise<void>>>;
beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  localStorage.clear();
  sessionStorage.clear();
  resetDeviceMeta();
  app = installFakeApp({ device_meta: { hostname: "box", os: "Linux 6", app_version: "0.2.11" }, "plugin:app|version": "0.2.11" });
  onSignIn = vi.fn((_s: unknown) => Promise.resolve());
  for (const f of Object.values(svc)) if (vi.isMockFunction(f)) f.mockReset();
});
afterEach(() => {
  cleanup();
  setClient(null);
  vi.useRealTimers();
});

function mount(cfg: GuestConfig = {}) {
  return render(
    <FeedbackProviders>
      <GuestConfigProvider config={cfg}>
        <AuthScreen onSignIn={onSignIn} />
      </GuestConfigProvider>
    </FeedbackProviders>,
  );
}
const email = () => screen.getByLabelText("Email address");
const password = () => screen.getByLabelText("Password");
const signIn = () => screen.getByRole("button", { name: "Sign in" });
const type = (el: HTMLElement, v: string) => fireEvent.change(el, { target: { value: v } });
async function submit() {
  await act(async () => {
    fireEvent.click(signIn());
  });
  await act(async () => {});
}

describe("sign-in form", () => {
  it("7 characters keep Sign in disabled, 8 enable it; a bad address too", () => {
    mount();
    type(email(), "ada@example.com");
    type(password(), "1234567");
    expect((signIn() as HTMLButtonElement).disabled).toBe(true);
    type(password(), "12345678");
    expect((signIn() as HTMLButtonElement).disabled).toBe(false);
    type(email(), "ada@example");
    expect((signIn() as HTMLButtonElement).disabled).toBe(true);
  });

  it("sends e-mail, password and the device fields, and hands the session over", async () => {
    svc.login.mockReturnValue(ok(SESSION));
    mount();
    type(email(), "ada@example.com");
    type(password(), "correct horse");
    await submit();
    expect(svc.login).toHaveBeenCalledWith("ada@example.com", "correct horse", expect.objectContaining({ platform: "desktop", device_name: "box", os: "Linux 6", app_version: "0.2.11" }));
    expect(svc.login.mock.calls[0][2].device_uuid).toMatch(/^[0-9a-f-]{36}$/);
    expect(onSignIn).toHaveBeenCalledWith(SESSION);
  });

  it("wrong password: the text beside the password label; the attempts warning from the third of five failures", async () => {
    svc.login.mockImplementation(() => Promise.reject(serviceError(401, { error_code: "INVALID_CREDENTIALS", message: "bad" })));
    mount({ login_max_attempts: 5 });
    type(email(), "ada@example.com");
    const warnings: (string | null)[] = [];
    for (let i = 1; i <= 5; i++) {
      type(password(), `password${i}`);
      await submit();
      expect(screen.getByText("Incorrect email or password")).toBeTruthy();
      warnings.push(document.querySelector(".auth-alert.warn")?.textContent ?? null);
    }
    expect(warnings).toEqual([
      null,
      null,
      "2 attempts remaining before sign-in is locked for 5 minutes",
      "1 attempt remaining before sign-in is locked for 5 minutes",
      "Your next failed attempt will lock sign-in for 5 minutes",
    ]);
    type(email(), "other@example.com");
    expect(document.querySelector(".auth-alert.warn")).toBeNull();
    expect(screen.queryByText("Incorrect email or password")).toBeNull();
  });

  it("a rate limit of 90.2 s counts down from 1:31, and the form opens again at the end", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
    svc.login.mockImplementation(() => Promise.reject(serviceError(429, { error_code: "LOGIN_RATE_LIMITED", retry_after_seconds: 90.2, message: "slow down" })));
    mount();
    type(email(), "ada@example.com");
    type(password(), "password1");
    await submit();
    expect(screen.getByText("Too many attempts. Try again in 1:31.")).toBeTruthy();
    expect((signIn() as HTMLButtonElement).disabled).toBe(true);
    await act(async () => void (await vi.advanceTimersByTimeAsync(32000)));
    expect(screen.getByText("Too many attempts. Try again in 59s.")).toBeTruthy();
    await act(async () => void (await vi.advanceTimersByTimeAsync(60000)));
    expect(document.querySelector(".auth-alert")).toBeNull();
    expect((signIn() as HTMLButtonElement).disabled).toBe(false);
  });

  it("a rate limit without a delay is removed at once", async () => {
    svc.login.mockImplementation(() => Promise.reject(serviceError(429, { error_code: "LOGIN_RATE_LIMITED", message: "slow down" })));
    mount();
    type(email(), "ada@example.com");
    type(password(), "password1");
    await submit();
    expect(document.querySelector(".auth-alert")).toBeNull();
    expect((signIn() as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    [{ device_count: 6, device_limit: 5 }, "Device limit reached"],
    [{ device_count: 5, device_limit: 5 }, "Device limit reached (5/5)"],
  ])("device limit %j reads %s, with the hint", async (pair, text) => {
    svc.login.mockImplementation(() => Promise.reject(serviceError(403, { error_code: "DEVICE_LIMIT_REACHED", message: "limit", ...pair })));
    mount();
    type(email(), "ada@example.com");
    type(password(), "password1");
    await submit();
    const alert = document.querySelector(".auth-alert.error")!;
    expect(alert.textContent).toBe(`${text}Sign out on another device, or remove one from your account page`);
  });

  it("suspended above the e-mail; another failure shows the service's message or the fallback", async () => {
    svc.login.mockImplementationOnce(() => Promise.reject(serviceError(403, { error_code: "ACCOUNT_SUSPENDED", message: "x" })));
    svc.login.mockImplementationOnce(() => Promise.reject(serviceError(500, { message: "Service down" })));
    svc.login.mockImplementationOnce(() => Promise.reject(""));
    mount();
    type(email(), "ada@example.com");
    type(password(), "password1");
    await submit();
    expect(screen.getByText("Account suspended. Please contact support.")).toBeTruthy();
    await submit();
    expect(screen.getByText("Service down")).toBeTruthy();
    await submit();
    expect(screen.getByText("Sign-in failed. Please check your email and password.")).toBeTruthy();
  });
});

describe("Google and Apple", () => {
  it("only Apple configured: one Apple button under OR", () => {
    mount({ apple_client_id: "apple.client" });
    expect(screen.getByText("OR")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Apple" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Google" })).toBeNull();
  });

  it("Google: the code goes to the exchange with its verifier; a failed browser step reads the fixed text", async () => {
    app.answers.google_oauth_authorize = ({ clientId }: { clientId: string }) =>
      clientId === "g.client" ? { code: "c0de", code_verifier: "v".repeat(43), redirect_uri: "http://127.0.0.1:4000" } : Promise.reject("bad client");
    svc.googleExchange.mockReturnValue(ok(SESSION));
    mount({ google_client_id: "g.client" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Google" })));
    await act(async () => {});
    expect(svc.googleExchange).toHaveBeenCalledWith({ code: "c0de", code_verifier: "v".repeat(43), redirect_uri: "http://127.0.0.1:4000" }, expect.objectContaining({ platform: "desktop" }));
    expect(onSignIn).toHaveBeenCalledWith(SESSION);
    cleanup();
    app.answers.google_oauth_authorize = () => Promise.reject("oauth failed: state mismatch");
    mount({ google_client_id: "g.client" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Google" })));
    await act(async () => {});
    expect(screen.getByText("Google sign-in failed. Please try again.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Google" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("a Google exchange at the device limit shows the limit text", async () => {
    app.answers.google_oauth_authorize = { code: "c", code_verifier: "v", redirect_uri: "http://127.0.0.1:1" };
    svc.googleExchange.mockImplementation(() => Promise.reject(serviceError(403, { error_code: "DEVICE_LIMIT_REACHED", device_limit: 5, device_count: 5, message: "x" })));
    mount({ google_client_id: "g" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Google" })));
    await act(async () => {});
    expect(screen.getByText(/^Device limit reached \(5\/5\)/)).toBeTruthy();
  });

  it("Apple signs in after ten pending polls, 3 s apart, with the state in the start address", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    let polls = 0;
    svc.appleResult.mockImplementation(() => ok(++polls > 10 ? SESSION : null));
    mount({ apple_client_id: "a" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Apple" })));
    const [{ startUrl }] = app.argsOf("apple_oauth_open") as { startUrl: string }[];
    const state = new URL(startUrl).searchParams.get("state")!;
    expect(startUrl).toBe(`https://api.tamrix.org/api/v1/app/desktop/auth/apple/start?state=${encodeURIComponent(state)}`);
    expect(svc.appleResult.mock.calls[0][0]).toBe(state);
    expect(svc.appleResult.mock.calls[0][1]).toMatchObject({ platform: "desktop" });
    await act(async () => void (await vi.advanceTimersByTimeAsync(29000)));
    expect(onSignIn).not.toHaveBeenCalled();
    await act(async () => void (await vi.advanceTimersByTimeAsync(1100)));
    expect(polls).toBe(11);
    expect(onSignIn).toHaveBeenCalledWith(SESSION);
  });

  it("Apple without a session for 300000 ms shows timeout, and both buttons work again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    svc.appleResult.mockImplementation(() => ok(null));
    mount({ apple_client_id: "a", google_client_id: "g" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Apple" })));
    expect((screen.getByRole("button", { name: "Google" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => void (await vi.advanceTimersByTimeAsync(299000)));
    expect(screen.queryByText("timeout")).toBeNull();
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
    expect(screen.getByText("timeout")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Google" }) as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByRole("button", { name: "Apple" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("clicking Google while the e-mail sign-in is busy does nothing", async () => {
    svc.login.mockReturnValue(new Promise(() => {}));
    mount({ google_client_id: "g" });
    type(email(), "ada@example.com");
    type(password(), "password1");
    await submit();
    fireEvent.click(screen.getByRole("button", { name: "Google" }));
    expect(app.count("google_oauth_authorize")).toBe(0);
  });
});

describe("sign-up and recovery", () => {
  const tab = (name: string) => fireEvent.click(screen.getByRole("tab", { name }));

  it("with allowed suffixes the address is built from the list only", async () => {
    svc.register.mockReturnValue(ok(SESSION));
    svc.checkEmail.mockReturnValue(ok(false));
    mount({ email_whitelist_suffix: ["corp.example", "lab.example"] });
    tab("Sign up");
    type(screen.getByPlaceholderText("yourname"), "ada@evil.example x");
    expect((screen.getByPlaceholderText("yourname") as HTMLInputElement).value).toBe("adaevil.examplex");
    fireEvent.click(screen.getByRole("button", { name: "corp.example" }));
    fireEvent.click(screen.getByRole("option", { name: "lab.example" }));
    type(screen.getByLabelText("Password"), "password1");
    type(screen.getByLabelText("Confirm password"), "password1");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Create account" })));
    expect(svc.register.mock.calls[0][0]).toMatchObject({ email: "adaevil.examplex@lab.example", email_code: "" });
    expect(svc.register.mock.calls[0][0]).not.toHaveProperty("invite_code");
  });

  it("a taken address offers sign-in instead, prefilled", async () => {
    svc.checkEmail.mockReturnValue(ok(true));
    mount();
    tab("Sign up");
    type(email(), "ada@example.com");
    await act(async () => fireEvent.blur(email()));
    expect(screen.getByText("ada@example.com is already registered.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign in instead" }));
    expect((email() as HTMLInputElement).value).toBe("ada@example.com");
  });

  it("a failed code send keeps Send code; a sent one counts down and survives a reload", async () => {
    svc.checkEmail.mockReturnValue(ok(false));
    svc.sendEmailVerify.mockImplementationOnce(() => Promise.reject(serviceError(500, { message: "mailer down" })));
    svc.sendEmailVerify.mockImplementationOnce(() => ok(null));
    mount({ is_email_verify: true });
    tab("Sign up");
    type(email(), "ada@example.com");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Send code" })));
    expect(screen.getByText("mailer down")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Send code" }) as HTMLButtonElement).disabled).toBe(false);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Send code" })));
    expect((screen.getByRole("button", { name: /^Resend in (60|59)s$/ }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    mount({ is_email_verify: true });
    tab("Sign up");
    type(email(), "ada@example.com");
    expect((screen.getByRole("button", { name: /^Resend in \d+s$/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("sign-up carries the verification page's token as captcha_data", async () => {
    svc.register.mockReturnValue(ok(SESSION));
    mount({ is_captcha_enable: true, captcha_type: "turnstile", turnstile_site_key: "site", is_invite_force: true });
    tab("Sign up");
    type(email(), "ada@example.com");
    type(screen.getByLabelText("Password"), "password1");
    type(screen.getByLabelText("Confirm password"), "password1");
    expect((screen.getByRole("button", { name: "Create account" }) as HTMLButtonElement).disabled).toBe(true);
    type(screen.getByLabelText("Invite code (required)"), "  INV1  ");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Create account" })));
    const frame = document.querySelector("iframe[title=verify]") as HTMLIFrameElement;
    expect(frame.src).toBe("https://api.tamrix.org/api/v1/app/desktop/comm/turnstile?sitekey=site&theme=auto");
    await act(async () => {
      window.dispatchEvent(new MessageEvent("message", { source: frame.contentWindow, origin: "https://api.tamrix.org", data: { source: "veltrane-turnstile", type: "token", token: "page-token" } }));
    });
    await act(async () => {});
    expect(svc.register.mock.calls[0][0]).toEqual({ email: "ada@example.com", password: "password1", email_code: "", invite_code: "INV1", captcha_data: "page-token" });
    expect(onSignIn).toHaveBeenCalledWith(SESSION);
  });

  it("a reset returns to sign-in with the banner and the address", async () => {
    svc.forget.mockReturnValue(ok(null));
    mount();
    tab("Recover");
    type(screen.getByLabelText("Registered email"), "ada@example.com");
    type(screen.getByLabelText("Verification code"), "123456");
    type(screen.getByLabelText("New password"), "password1");
    type(screen.getByLabelText("Confirm new password"), "password1");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Reset password" })));
    expect(svc.forget).toHaveBeenCalledWith("ada@example.com", "password1", "123456");
    expect(screen.getByText("Password reset. Sign in with your new password.")).toBeTruthy();
    expect((email() as HTMLInputElement).value).toBe("ada@example.com");
  });
});

describe("rules without a screen", () => {
  it.each([
    [5, undefined, 3, "login.attemptsRemaining", { count: 2, minutes: 5 }],
    [5, 600, 4, "login.attemptsRemaining", { count: 1, minutes: 10 }],
    [1, 120, 1, "login.attemptsLast", { minutes: 2 }],
    [0, 61, 1, "login.attemptsLast", { minutes: 2 }],
  ])("max %s window %s after %s failures", (max, win, failed, key, vars) => {
    const w = attemptWarning(failed, max, win);
    expect(w).toEqual({ key, vars });
  });
  it("no warning below max − 2", () => expect(attemptWarning(2, 5, 300)).toBeNull());
  // Every count in its language's plural form, the lock's minutes too.
  it.each([
    ["en-US", 3, 5, 300, "2 attempts remaining before sign-in is locked for 5 minutes"],
    ["en-US", 4, 5, 300, "1 attempt remaining before sign-in is locked for 5 minutes"],
    ["en-US", 4, 5, 60, "1 attempt remaining before sign-in is locked for 1 minute"],
    ["en-US", 5, 5, 60, "Your next failed attempt will lock sign-in for 1 minute"],
    ["en-US", 5, 5, 600, "Your next failed attempt will lock sign-in for 10 minutes"],
    ["zh-CN", 4, 5, 60, "还可尝试 1 次，之后登录将锁定 1 分钟"],
    ["zh-CN", 3, 5, 300, "还可尝试 2 次，之后登录将锁定 5 分钟"],
    ["zh-CN", 5, 5, 120, "再失败一次，登录将锁定 2 分钟"],
  ])("%s after %i of %i failures, a %i s window: %s", (lang, failed, max, win, text) => {
    const w = attemptWarning(failed, max, win)!;
    expect(i18n.getFixedT(lang, "auth")(w.key, w.vars)).toBe(text);
  });
  it.each([
    [91, "1:31"],
    [60, "1:00"],
    [59, "59s"],
    [0, "0s"],
  ])("countdown %i s reads %s", (s, text) => expect(formatCountdown(s)).toBe(text));
  it("brand figures: the configuration wins, the kept figures fill in, known ones are kept", () => {
    localStorage.setItem(BRAND_STATS_KEY, JSON.stringify({ nodes: 3, regions: 2, regionChips: [{ flag: "", name: "Old" }] }));
    expect(brandStats({ node_count: 40, region_samples: [{ name: "" }, { name: "Tokyo" }] })).toEqual({ nodes: 40, regions: 2, regionChips: [{ flag: "", name: "Tokyo" }] });
    expect(JSON.parse(localStorage.getItem(BRAND_STATS_KEY)!).nodes).toBe(40);
  });
});
