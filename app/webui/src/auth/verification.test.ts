// The verification frame: overlay timing, the message filter, Escape,
// time-outs and the failure texts.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import i18n from "../i18n/index";
import { FakeClock } from "../test/fakeClock";
import { getVerificationToken, TurnstileCancelled, verificationSettings } from "./verification";

const HOST = "https://svc.test/api/v1/app/desktop/comm/turnstile";
let clock: FakeClock;
beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  clock = new FakeClock();
  document.body.innerHTML = "";
});
afterEach(() => (document.body.innerHTML = ""));

const frame = () => document.querySelector("iframe[title=verify]") as HTMLIFrameElement;
const overlay = () => document.querySelector(".verify-overlay");
function post(data: unknown, origin = "https://svc.test", source: Window | null = frame().contentWindow) {
  window.dispatchEvent(new MessageEvent("message", { data, origin, source }));
}
const start = (over = {}) => getVerificationToken({ frame: true, siteKey: "k y", host: HOST, label: "Verifying you're human", subtitle: "Secure handshake in progress", clock, ...over });
const settle = async (p: Promise<unknown>) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));

describe("verification frame", () => {
  it("off: no frame and no token", async () => {
    expect(await getVerificationToken({ frame: false, siteKey: "", host: "", label: "", subtitle: "" })).toBeUndefined();
    expect(frame()).toBeNull();
  });

  it("loads the host with the site key off-screen", () => {
    void start();
    expect(frame().src).toBe(`${HOST}?sitekey=k%20y&theme=auto`);
    expect((frame().parentElement as HTMLElement).style.top).toBe("-9999px");
  });

  it("a token within 200 ms never shows the overlay", async () => {
    const p = start();
    await clock.advance(200);
    post({ source: "veltrane-turnstile", type: "token", token: "tok" });
    expect(await p).toBe("tok");
    await clock.advance(1000);
    expect(overlay()).toBeNull();
    expect(frame()).toBeNull();
  });

  it("a token at 300 ms shows the overlay at 250 ms and hides it at 850 ms", async () => {
    const p = start();
    await clock.advance(249);
    expect(overlay()).toBeNull();
    await clock.advance(1);
    expect(overlay()!.textContent).toContain("Verifying you're human");
    await clock.advance(50);
    post({ source: "veltrane-turnstile", type: "token", token: "tok" });
    expect(await p).toBe("tok");
    await clock.advance(549);
    expect(overlay()!.classList.contains("leaving")).toBe(false);
    await clock.advance(1);
    expect(overlay()!.classList.contains("leaving")).toBe(true);
    await clock.advance(160);
    expect(overlay()).toBeNull();
  });

  it.each([
    ["another origin", (d: unknown) => post(d, "https://evil.test")],
    ["another window", (d: unknown) => post(d, "https://svc.test", window)],
    ["another source word", () => post({ source: "other", type: "token", token: "x" })],
    ["a token that is no text", () => post({ source: "veltrane-turnstile", type: "token", token: 5 })],
  ])("a message from %s is ignored", async (_, send) => {
    const p = settle(start());
    send({ source: "veltrane-turnstile", type: "token", token: "forged" });
    await clock.advance(30000);
    expect(await p).toMatchObject({ err: { message: "Human verification failed (timeout) — please try again" } });
  });

  it("interactive brings the frame forward; Escape rejects as cancelled; done-interactive hides it again", async () => {
    const p = settle(start());
    post({ source: "veltrane-turnstile", type: "interactive" });
    const host = frame().parentElement as HTMLElement;
    expect([host.style.top, document.querySelector(".verify-backdrop") !== null]).toEqual(["0px", true]);
    post({ source: "veltrane-turnstile", type: "done-interactive" });
    expect(host.style.top).toBe("-9999px");
    post({ source: "veltrane-turnstile", type: "interactive" });
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    const r = (await p) as { err: Error };
    expect(r.err).toBeInstanceOf(TurnstileCancelled);
    expect([r.err.name, r.err.message]).toEqual(["TurnstileCancelled", "Verification cancelled"]);
    expect(frame()).toBeNull();
  });

  it.each([
    ["an error message", () => post({ source: "veltrane-turnstile", type: "error", code: "110200" }), 0, "110200"],
    ["silence", () => {}, 30000, "timeout"],
    ["an interactive page left alone", () => post({ source: "veltrane-turnstile", type: "interactive" }), 120000, "interactive-timeout"],
  ])("%s fails with its code", async (_, act, wait, code) => {
    const p = settle(start());
    act();
    await clock.advance(wait);
    expect(await p).toMatchObject({ err: { message: `Human verification failed (${code}) — please try again` } });
  });

  it.each([
    ["", "host-unavailable"],
    ["not a url", "host-invalid"],
  ])("host %j fails with %s; the silent mode gives no token", async (host, code) => {
    expect(await settle(start({ host }))).toMatchObject({ err: { message: `Human verification failed (${code}) — please try again` } });
    expect(await start({ host, silent: true })).toBeUndefined();
  });

  it("settings: only turnstile with a site key uses the frame", () => {
    expect(verificationSettings({ is_captcha_enable: true, captcha_type: "turnstile", turnstile_site_key: "k" }, "https://svc.test//")).toEqual({ frame: true, siteKey: "k", host: HOST });
    expect(verificationSettings({ is_captcha_enable: true, captcha_type: "recaptcha", turnstile_site_key: "k" }, "https://svc.test").frame).toBe(false);
    expect(verificationSettings({ is_captcha_enable: true, captcha_type: "turnstile" }, "https://svc.test").frame).toBe(false);
  });
});
