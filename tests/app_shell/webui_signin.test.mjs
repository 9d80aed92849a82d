// Signing in from the web UI against the real application and the fake
// provider service: e-mail sign-in reaches the shell with the device fields
// and the hand-over's commands in order, a restart resumes signed in, the
// user's sign-out tells the service and shuts the session down; Google
// through a fake browser (curl) with its PKCE check, and Apple by polling.
// Run inside tests/accounts/with-keyring.sh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, launch, layout, makeHome, readJson, shotPath, startApp, startProvider, startXvfb, waitFor, waitForBridge } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const ENGINE = process.env.VELTRANE_CORE_BIN;
const PUSH = path.resolve(import.meta.dirname, "../status/push_server.py");
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync("/usr/bin/chromium");
const skip = !BIN || !ENGINE ? "TAMRIX_BIN or VELTRANE_CORE_BIN not set" : !process.env.DBUS_SESSION_BUS_ADDRESS ? "no private session bus" : !haveDeps && !process.env.CI ? "playwright-core or chromium missing" : false;

const P = "/api/v1/app/desktop";
const EMAIL = "ada@example.com";
const PASSWORD = "correct horse battery";
const OTHER_DEVICE = "0b8f3c2e-5d4a-4e6f-9a1b-2c3d4e5f6a7b";
const SHUTDOWN = ["config_shutdown", "session_clear", "subscription_shutdown", "takeover_shutdown"];


// The push server: every connection subscribes, then hears that another
// device's session was revoked.
async function startPush(dir, certDir) {
  writeFileSync(path.join(dir, "script.json"), JSON.stringify([[
    { established: "1.2" },
    { await_subscribe: true },
    { send: JSON.stringify({ event: "session.revoked", data: JSON.stringify({ device_uuid: OTHER_DEVICE }) }) },
  ]]));
  const child = spawn("/usr/bin/python3", [PUSH, dir, certDir], { stdio: ["pipe", "pipe", "inherit"] });
  const [line] = await Promise.race([
    new Promise((resolve) => createInterface({ input: child.stdout }).once("line", (l) => resolve([l]))),
    new Promise((_, reject) => setTimeout(() => reject(new Error("push server did not start")), 20000).unref()),
  ]);
  const log = () => (existsSync(path.join(dir, "log.jsonl")) ? readFileSync(path.join(dir, "log.jsonl"), "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);
  return { ports: JSON.parse(line), log, stop: () => child.stdin.end() };
}

// Chromium trusts the fixture's leaf by its key, nothing else.
function spki(pem) {
  const pub = execFileSync("openssl", ["x509", "-in", pem, "-pubkey", "-noout"]);
  const der = execFileSync("openssl", ["pkey", "-pubin", "-outform", "der"], { input: pub });
  return execFileSync("openssl", ["dgst", "-sha256", "-binary"], { input: der }).toString("base64");
}

test("signing in from the web UI", { skip, timeout: 280000 }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const providerDir = mkdtempSync(path.join(tmpdir(), "tamrix-provider-"));
  const svc = await startProvider(providerDir);
  const pushDir = mkdtempSync(path.join(tmpdir(), "tamrix-push-"));
  const push = await startPush(pushDir, providerDir);
  const { exe, bin } = layout(home, ENGINE);
  // The browser: curl follows the redirects, into the application's
  // loopback listener for Google; it trusts the fixture's CA alone.
  writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\n(curl -s -L --max-redirs 5 --cacert '${svc.info.ca}' -o /dev/null "$1" >/dev/null 2>&1 &)\nexit 0\n`, { mode: 0o755 });
  const apps = [];
  let context;
  try {
    await svc.control("/users", { [EMAIL]: PASSWORD });
    await svc.control("/config", {
      user_subscribe: { plan: { id: 1, name: "Pro", price_types: [] }, is_available: true, expired_at: 2000000000, quota_bytes: 10 * 1024 ** 3 },
      subscribe_yaml: "mode: rule\nmixed-port: 0\ndns: {enable: false}\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,DIRECT\n",
      endpoints: `# the fixture\n${svc.info.main}/\n`,
      guest: { website_url: "https://panel.invalid", device_limit: 5, node_count: 12, region_count: 4, google_client_id: "fixture-google", apple_client_id: "fixture-apple" },
      apple_pending: 2,
      realtime: { enabled: true, scheme: "ws", host: "127.0.0.1", port: push.ports.ws, app_key: "k", path: "/app", channel: "c" },
    });
    const descriptor = path.join(home.root, "bridge.json");
    const env = {
      ...appEnv(home, x.display),
      PATH: `${bin}:${process.env.PATH}`,
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      VELTRANE_PANEL_URL: svc.info.main,
      VELTRANE_PANEL_ENDPOINTS_URL: `${svc.info.main}/urls.txt`,
      VELTRANE_GOOGLE_AUTH_URL: `${svc.info.google}/o/oauth2/v2/auth`,
      SSL_CERT_FILE: svc.info.ca,
    };
    const start = async () => {
      rmSync(descriptor, { force: true });
      const app = startApp([`--test-bridge=${descriptor}`], env, exe);
      apps.push(app);
      const bridge = await waitForBridge(descriptor);
      await svc.control("/config", { cors: [new URL(bridge.url).origin] });
      return { app, bridge };
    };
    let { app, bridge } = await start();
    context = await launch(profile, WEBUI, [`--ignore-certificate-errors-spki-list=${spki(path.join(providerDir, "server.pem"))}`]);
    const open = async (b) => {
      await context.addInitScript((url) => {
        window.__TAMRIX_BRIDGE__ = { url };
        // Each start adds this script again; the newest bridge wins, the
        // recorder is installed once.
        if (window.__sent) return;
        window.__sent = [];
        const send = WebSocket.prototype.send;
        WebSocket.prototype.send = function (d) {
          try {
            window.__sent.push(JSON.parse(d).cmd);
          } catch {}
          return send.call(this, d);
        };
      }, b.ws);
      const page = await context.newPage();
      page.on("pageerror", (e) => console.error("page error:", e.message));
      await page.goto(b.url);
      return page;
    };
    let page = await open(bridge);
    const sent = () => page.evaluate(() => window.__sent.filter((c) => !c.startsWith("plugin:")));
    const requests = async (p, method = "POST") => (await svc.log()).filter((e) => e.server === "main" && e.method === method && e.path.startsWith(P + p));

    // E-mail sign-in.
    await page.getByLabel("Email address", { exact: true }).fill(EMAIL);
    await page.getByLabel("Password", { exact: true }).fill("short");
    assert.equal(await page.getByRole("button", { name: "Sign in", exact: true }).isDisabled(), true);
    await page.screenshot({ path: shotPath("signin-form.png") });
    await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
    const before = (await sent()).length;
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.locator(".app-main").waitFor({ timeout: 30000 });
    const [login] = await requests("/auth/login");
    const body = JSON.parse(login.body);
    assert.match(body.device_uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(body.platform, "desktop");
    assert.ok(body.device_name && body.os && body.app_version, login.body);
    // The shell shows before the start-up sequence has sent its last call:
    // wait for it (under load kernel_start comes a few seconds later).
    const steps = ["session_set", "subscription_bootstrap", "config_bootstrap", "kernel_start"];
    let order = [];
    for (const until = Date.now() + 30000; Date.now() < until; await new Promise((r) => setTimeout(r, 200))) {
      order = (await sent()).slice(before).filter((c) => steps.includes(c));
      if (order.length >= steps.length) break;
    }
    assert.deepEqual(order, steps);
    assert.equal((await requests("/user/info", "GET")).length >= 1, true);
    await page.locator(".session-overlay").waitFor({ state: "detached", timeout: 30000 });
    await page.screenshot({ path: shotPath("signin-shell.png") });

    // Another device's revoked session changes nothing here.
    await waitFor("the push subscription", () => push.log().some((e) => e.recv?.includes("pusher:subscribe")) || null);
    await waitFor("the revocation to reach the application", () => app.log.includes(`session.revoked received for device ${OTHER_DEVICE}`) || null);
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(await page.locator(".app-main").isVisible());
    assert.equal((await requests("/user/logout")).length, 0);
    assert.ok(!(await sent()).includes("session_clear"));
    assert.ok(await page.evaluate(() => window.__TAMRIX_TEST__.invoke("session_get")));

    // A restart resumes signed in: the shell without a sign-in.
    await page.close();
    app.child.kill("SIGKILL");
    await app.exited;
    ({ app, bridge } = await start());
    page = await open(bridge);
    await page.locator(".app-main").waitFor({ timeout: 30000 });
    assert.equal((await requests("/auth/login")).length, 1);
    const session = await page.evaluate(() => window.__TAMRIX_TEST__.invoke("session_get"));
    assert.ok(session?.access_token, "the session is stored");

    // The user's sign-out tells the service with the old tokens, then the
    // four shutdown commands.
    await page.evaluate(() => (window.__sent.length = 0));
    await page.getByRole("button", { name: "Sign out" }).first().click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Sign out" }).click();
    await page.getByLabel("Email address", { exact: true }).waitFor({ timeout: 20000 });
    const [out] = await requests("/user/logout");
    assert.equal(out.headers.authorization, `Bearer ${session.access_token}`);
    assert.deepEqual(JSON.parse(out.body), { refresh_token: session.refresh_token });
    assert.deepEqual((await sent()).filter((c) => SHUTDOWN.includes(c)).sort(), SHUTDOWN);
    // The page shows the sign-in as soon as it has dropped its own copy;
    // the application's goes with session_clear, which may still run.
    await waitFor("the stored session to be removed", async () => (await page.evaluate(() => window.__TAMRIX_TEST__.invoke("session_get"))) === null, 60000);

    // Google: a wrong state fails in the application; then a good round with
    // the verifier the fixture checks against its challenge.
    await svc.control("/config", { google: { mode: "wrong_state", code_raw: "fixture-code" } });
    await page.getByRole("button", { name: "Google" }).click();
    await page.getByText("Google sign-in failed. Please try again.").waitFor({ timeout: 30000 });
    await svc.control("/config", { google: { mode: "code", code_raw: "fixture-code" } });
    await page.getByRole("button", { name: "Google" }).click();
    await page.locator(".app-main").waitFor({ timeout: 30000 });
    const [exchange] = await requests("/auth/google/exchange");
    assert.equal(JSON.parse(exchange.body).code, "fixture-code");
    assert.match(JSON.parse(exchange.body).code_verifier, /^[A-Za-z0-9_-]{43,128}$/);

    // Apple: the start page in the browser, then polls until the session;
    // this time the subscription is not usable, so no engine start.
    await page.getByRole("button", { name: "Sign out" }).first().click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Sign out" }).click();
    await svc.control("/config", {
      user_subscribe: { plan: { id: 1, name: "Pro", price_types: [] }, is_available: false, expired_at: 2000000000, quota_bytes: 10 * 1024 ** 3 },
    });
    await page.evaluate(() => (window.__sent.length = 0));
    await page.getByRole("button", { name: "Apple" }).click();
    await page.locator(".app-main").waitFor({ timeout: 30000 });
    await page.locator(".session-overlay").waitFor({ state: "detached", timeout: 30000 });
    const appleOrder = (await sent()).filter((c) => ["session_set", "subscription_bootstrap", "config_bootstrap", "kernel_start"].includes(c));
    assert.deepEqual(appleOrder, ["session_set", "subscription_bootstrap"]);
    const polls = await requests("/auth/apple/result", "GET");
    assert.ok(polls.length >= 3, `${polls.length} polls`);
    const state = new URL(polls[0].path, "https://x").searchParams.get("state");
    assert.ok((await svc.log()).some((e) => e.path.startsWith(`${P}/auth/apple/start?state=${encodeURIComponent(state)}`)));
    assert.equal(new URL(polls[0].path, "https://x").searchParams.get("platform"), "desktop");
  } catch (e) {
    for (const a of apps) console.error(a.log.slice(-20000));
    throw e;
  } finally {
    for (const a of apps) if (!a.exit) a.child.kill("SIGKILL");
    await context?.close();
    svc.stop();
    push.stop();
    x.stop();
    home.cleanup();
    rmSync(profile, { recursive: true, force: true });
    rmSync(providerDir, { recursive: true, force: true });
    rmSync(pushDir, { recursive: true, force: true });
  }
});
