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
import { BIN, appEnv, guestService, makeHome, panelShim, readJson, shotPath, startApp, startXvfb, waitFor } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const CHROMIUM = "/usr/bin/chromium";
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync(CHROMIUM);
const skip = !BIN ? "TAMRIX_BIN not set" : !haveDeps && !process.env.CI ? "playwright-core or chromium missing" : false;

test("web UI over the test bridge", { skip }, async () => {
  const { chromium } = createRequire(path.join(WEBUI, "package.json"))("playwright-core");
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  let context;
  try {
    const descriptor = path.join(home.root, "bridge.json");
    const app = startApp([`--test-bridge=${descriptor}`], appEnv(home, x.display));
    const bridge = await waitFor("the test bridge", () => readJson(descriptor));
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
    // The boot gate opens on a loopback stand-in of the service.
    await context.addInitScript(panelShim, (await guestService()).url);
    const page = await context.newPage();
    await page.goto(bridge.url);
    // The command's answer is on the page.
    const work = page.locator('td[data-key="work_dir"]');
    await work.waitFor();
    await waitFor("app_paths on the page", async () => (await work.textContent()) === path.join(home.dataDir, "work"));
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
    x.stop();
    home.cleanup();
    rmSync(profile, { recursive: true, force: true });
  }
});
