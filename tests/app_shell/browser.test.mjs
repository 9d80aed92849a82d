// The web UI in headless Chromium against the real application over its
// test bridge: the page is served by the application, invokes a command and
// receives an event over the WebSocket (the exit request, answered by the quit ritual); a socket with a wrong token, or from
// another origin, is refused.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, call, makeHome, providerPanel, readJson, shotPath, startApp, startProvider, startXvfb, waitFor, waitForBridge } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const CHROMIUM = "/usr/bin/chromium";
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync(CHROMIUM);
// Run inside tests/accounts/with-keyring.sh: the shell shows signed in.
const skip = !BIN ? "TAMRIX_BIN not set" : !process.env.DBUS_SESSION_BUS_ADDRESS ? "no private session bus" : !haveDeps && !process.env.CI ? "playwright-core or chromium missing" : false;

test("web UI over the test bridge", { skip }, async () => {
  const { chromium } = createRequire(path.join(WEBUI, "package.json"))("playwright-core");
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const provider = await startProvider();
  let context;
  try {
    const descriptor = path.join(home.root, "bridge.json");
    const env = { ...appEnv(home, x.display), DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS, ...(await providerPanel(provider)) };
    const app = startApp([`--test-bridge=${descriptor}`], env);
    const bridge = await waitForBridge(descriptor);
    assert.match(bridge.url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
    assert.equal(bridge.token.length, 64);

    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    await context.addInitScript((url) => {
      window.__TAMRIX_BRIDGE__ = { url };
    }, bridge.ws);
    // The gates open on the fake provider service, signed in.
    const page = await context.newPage();
    await page.goto(bridge.url);
    await page.waitForFunction(() => !!window.__TAMRIX_TEST__);
    await call(page, "session_set", { session: await provider.session() });
    await page.reload();
    // The dashboard is up, and a command's answer reaches the page.
    await page.locator(".dashboard-view").waitFor();
    await page.waitForFunction(() => !!window.__TAMRIX_TEST__);
    const paths = await page.evaluate(() => window.__TAMRIX_TEST__.invoke("app_paths"));
    assert.equal(paths.work_dir, path.join(home.dataDir, "work"));
    await page.screenshot({ path: shotPath("tamrix-webui.png") });

    // A wrong token, and the right token from another origin, are refused.
    const tryOpen = (url) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url);
        ws.onopen = () => resolve("open");
        ws.onerror = () => resolve("refused");
      });
    const wrong = bridge.ws.replace(/token=[0-9a-f]+/, `token=${"0".repeat(64)}`);
    assert.equal(await page.evaluate(tryOpen, wrong), "refused");
    assert.equal(await page.evaluate(tryOpen, bridge.ws.replace(/token=.*/, "")), "refused");
    assert.equal(await page.evaluate(tryOpen, bridge.ws), "open");
    const other = await context.newPage();
    await other.goto(bridge.url.replace("127.0.0.1", "localhost"));
    assert.equal(await other.evaluate(tryOpen, bridge.ws), "refused");
    await other.close();

    // An application event reaches the page over the socket: the exit
    // request the system makes is held for the page, which asks and then
    // ends the application.
    app.child.kill("SIGTERM");
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor({ timeout: 20000 });
    await dialog.getByRole("button", { name: "Quit" }).click();
    const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("timeout"), 20000).unref())]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.log.slice(-3000));
  } finally {
    await context?.close();
    provider.stop();
    x.stop();
    home.cleanup();
    rmSync(profile, { recursive: true, force: true });
  }
});
