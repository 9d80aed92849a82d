// A restart signed in: the session kept in a private keyring survives the
// application's restart, and the boot gate starts its services again in
// order (subscription bootstrap, the configuration bootstrap, the engine)
// against the fake provider service; a reload while connected then resumes
// without any of it. And Connect with an expired subscription: the renewal
// dialog, nothing connected. Run inside tests/accounts/with-keyring.sh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, call, freePort, launch, layout, makeHome, openPage, providerPanel, readJson, shotPath, startApp, startProvider, startXvfb, status, waitFor, waitForBridge } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const ENGINE = process.env.VELTRANE_CORE_BIN;
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync("/usr/bin/chromium");
const skip = !BIN || !ENGINE ? "TAMRIX_BIN or VELTRANE_CORE_BIN not set" : !process.env.DBUS_SESSION_BUS_ADDRESS ? "no private session bus" : !haveDeps && !process.env.CI ? "playwright-core or chromium missing" : false;

const recorder = (url) => {
  window.__TAMRIX_BRIDGE__ = { url };
  window.__sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (d) {
    try {
      const m = JSON.parse(d);
      window.__sent.push({ cmd: m.cmd, args: m.args });
    } catch {}
    return send.call(this, d);
  };
};

test("a restart signed in bootstraps the subscription, the configuration and the engine; a reload while connected resumes without them", { skip, timeout: 280000 }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const provider = await startProvider();
  const { exe, bin } = layout(home, ENGINE);
  let context, app, page;
  try {
    const port = await freePort();
    await provider.control("/config", {
      plain_is_main: true,
      user_subscribe: { plan: { id: 1, name: "Basic", price_types: [1] }, reset_day: 1, is_available: true, is_traffic_depleted: false, is_expired: false, is_suspend: false, u: 0, d: 0, quota_bytes: 1073741824, temp_quota_bytes: 0 },
      subscribe_yaml: `mixed-port: ${port}\nmode: rule\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,DIRECT\n`,
    });
    const descriptor = path.join(home.root, "bridge.json");
    const env = {
      ...appEnv(home, x.display),
      PATH: `${bin}:${process.env.PATH}`,
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      ...(await providerPanel(provider)),
      VELTRANE_TAKEOVER: "dry-run",
    };
    context = await launch(profile, WEBUI);

    // First run: sign in through the application's own command, then quit.
    app = startApp([`--test-bridge=${descriptor}`], env, exe);
    let bridge = await waitForBridge(descriptor);
    await context.addInitScript(recorder, bridge.ws);
    page = await openPage(context, bridge, { shell: false });
    // A port of its own: the default one is shared by every test run at once.
    const settings = () => readJson(path.join(home.dataDir, "settings.json"));
    await waitFor("the seeded sections", () => settings()?.kelvan);
    await call(page, "config_save_section", { name: "kelvan", value: { ...settings().kelvan, mixedPort: String(port) } });
    await call(page, "session_set", { session: await provider.session() });
    await call(page, "app_quit").catch(() => {});
    assert.deepEqual(await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("timeout"), 30000).unref())]), { code: 0, signal: null });
    await page.close();

    // Second run: the gate finds the session and starts its services.
    rmSync(descriptor, { force: true });
    app = startApp([`--test-bridge=${descriptor}`], env, exe);
    bridge = await waitFor("the restarted test bridge", () => readJson(descriptor));
    await context.addInitScript(recorder, bridge.ws);
    page = await openPage(context, bridge);
    const sent = () => page.evaluate(() => window.__sent.map((m) => m.cmd));
    await waitFor("kernel_start from the page", async () => (await sent()).includes("kernel_start"), 90000);
    const names = await sent();
    const at = (n) => names.indexOf(n);
    assert.ok(at("subscription_bootstrap") >= 0 && at("subscription_bootstrap") < at("config_bootstrap") && at("config_bootstrap") < at("kernel_start"), JSON.stringify(names));
    const [boot] = await page.evaluate(() => window.__sent.filter((m) => m.cmd === "subscription_bootstrap").map((m) => m.args));
    assert.deepEqual(boot, { freshLogin: false });
    await waitFor("the engine to run", async () => (await status(page)).state === "running", 90000);

    // A reload while connected resumes at once from the cached configuration
    // and the current origin: no bootstrap, no engine start, no probing
    // before the shell is back (the origin is refreshed afterwards).
    const button = page.locator(".topbar .connect-btn");
    await button.click();
    await button.filter({ hasText: /^\s*Disconnect\s*$/ }).waitFor({ timeout: 30000 });
    await page.reload();
    await page.locator(".app-main").waitFor({ timeout: 40000 });
    await button.filter({ hasText: /^\s*Disconnect\s*$/ }).waitFor({ timeout: 20000 });
    const again = await sent();
    assert.ok(again.includes("current_panel_url"), JSON.stringify(again));
    assert.ok(!again.includes("subscription_bootstrap") && !again.includes("kernel_start") && !again.includes("takeover_apply"), JSON.stringify(again));
    const probe = again.indexOf("resolve_panel_url");
    assert.ok(probe === -1 || probe > again.indexOf("current_panel_url"), JSON.stringify(again));
    await button.click();
    await button.filter({ hasText: /^\s*Connect\s*$/ }).waitFor({ timeout: 30000 });

    // app_quit ends the program at once: the engine is stopped first.
    await call(page, "kernel_stop");
    await call(page, "app_quit").catch(() => {});
    assert.deepEqual(await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("timeout"), 30000).unref())]), { code: 0, signal: null });
  } catch (e) {
    if (app) console.error(`# failed: ${e?.stack ?? e}\n${app.tail()}`);
    throw e;
  } finally {
    if (app && !app.exit) app.child.kill("SIGKILL");
    await context?.close();
    provider.stop();
    x.stop();
    home.cleanup();
    rmSync(profile, { recursive: true, force: true });
  }
});

test("Connect with an expired subscription shows the renewal dialog and connects nothing", { skip, timeout: 200000 }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const provider = await startProvider();
  const { exe, bin } = layout(home, ENGINE);
  let context, app;
  try {
    await provider.control("/config", {
      plain_is_main: true,
      user_subscribe: { plan: { id: 1, name: "Basic", price_types: [1] }, reset_day: 1, is_available: false, is_traffic_depleted: false, is_expired: true, is_suspend: false, expired_at: 1700000000, u: 0, d: 0, quota_bytes: 0, temp_quota_bytes: 0 },
    });
    const descriptor = path.join(home.root, "bridge.json");
    const env = { ...appEnv(home, x.display), PATH: `${bin}:${process.env.PATH}`, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS, ...(await providerPanel(provider)), VELTRANE_TAKEOVER: "dry-run" };
    app = startApp([`--test-bridge=${descriptor}`], env, exe);
    const bridge = await waitForBridge(descriptor);
    context = await launch(profile, WEBUI);
    await context.addInitScript(recorder, bridge.ws);
    // Signed in as the sign-in screen does it: the session, then the watchdog.
    const page = await openPage(context, bridge, { session: await provider.session() });
    await call(page, "subscription_bootstrap", { freshLogin: true });
    await page.locator(".topbar .connect-btn").click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("Subscription Expired").waitFor({ timeout: 30000 });
    await dialog.getByText("Your current plan has expired. Renew on the Plans page to reconnect.").waitFor();
    await page.screenshot({ path: shotPath("connect-expired.png") });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    const names = await page.evaluate(() => window.__sent.map((m) => m.cmd));
    assert.ok(names.includes("subscription_precheck") && !names.includes("takeover_apply"), JSON.stringify(names));
    assert.equal((await call(page, "takeover_get_session")).takeover, "none");
    await call(page, "app_quit").catch(() => {});
    await Promise.race([app.exited, new Promise((r) => setTimeout(r, 30000).unref())]);
  } catch (e) {
    if (app) console.error(`# failed: ${e?.stack ?? e}\n${app.tail(8000)}`);
    for (const p of context?.pages() ?? []) await p.screenshot({ path: shotPath("expired-failure.png") }).catch(() => {});
    throw e;
  } finally {
    if (app && !app.exit) app.child.kill("SIGKILL");
    await context?.close();
    provider.stop();
    x.stop();
    home.cleanup();
    rmSync(profile, { recursive: true, force: true });
  }
});
