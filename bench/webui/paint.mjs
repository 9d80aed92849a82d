#!/usr/bin/env node
// Start-up of the web UI over the application's test bridge, in headless
// Chromium with a cold cache each run: navigation to first contentful paint
// and to the interactive shell (the boot gate holds its screen at least
// 1.5 s by design), against a static page of the bundle's size served by
// the same bridge (the main script itself, shown as text). Goal: the web
// UI's first paint within 1.5 times the static page's.
//
// Signed in against the fake provider service, so it runs inside
// tests/accounts/with-keyring.sh:
//   TAMRIX_BIN=build/app/tamrix sh tests/accounts/with-keyring.sh node bench/webui/paint.mjs [--runs=10]
import { createRequire } from "node:module";
import path from "node:path";
import { appEnv, call, makeHome, providerPanel, readJson, startApp, startProvider, startXvfb, waitFor } from "../../tests/app_shell/harness.mjs";

const BIN = process.env.TAMRIX_BIN;
if (!BIN) {
  console.error("TAMRIX_BIN names the application to start");
  process.exit(2);
}
const runs = Number((process.argv.find((a) => a.startsWith("--runs=")) ?? "--runs=10").slice(7));
const webui = path.resolve(import.meta.dirname, "../../app/webui");
const { chromium } = createRequire(path.join(webui, "package.json"))("playwright-core");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const x = await startXvfb();
const home = makeHome();
const provider = await startProvider();
const descriptor = path.join(home.root, "bridge.json");
const env = { ...appEnv(home, x.display), DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS, ...(await providerPanel(provider)) };
const app = startApp([`--test-bridge=${descriptor}`], env, BIN);
let browser;
try {
  const bridge = await waitFor("the test bridge", () => readJson(descriptor), 60000);
  const index = await (await fetch(bridge.url)).text();
  const script = /src="([^"]+\.js)"/.exec(index)?.[1];
  const bytes = (await (await fetch(new URL(script, bridge.url))).arrayBuffer()).byteLength;
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu", "--no-first-run"] });

  async function measure(url, ui) {
    const context = await browser.newContext({ viewport: { width: 1180, height: 720 } });
    await context.addInitScript((u) => (window.__TAMRIX_BRIDGE__ = { url: u }), bridge.ws);
    const page = await context.newPage();
    await page.goto(url);
    const fcp = await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime, null, { timeout: 30000 });
    const out = { fcp: await fcp.jsonValue() };
    if (ui) {
      await page.locator(".app-main").waitFor({ timeout: 60000 });
      out.shell = await page.evaluate(() => performance.now());
    }
    await context.close();
    return out;
  }

  // The session is the application's: stored once, every cold page opens signed in.
  {
    const context = await browser.newContext();
    await context.addInitScript((u) => (window.__TAMRIX_BRIDGE__ = { url: u }), bridge.ws);
    const page = await context.newPage();
    await page.goto(bridge.url);
    await page.waitForFunction(() => !!window.__TAMRIX_TEST__, null, { timeout: 60000 });
    await call(page, "session_set", { session: await provider.session() });
    await context.close();
  }
  const ui = [], plain = [];
  await measure(bridge.url, true);
  for (let i = 0; i < runs; i++) {
    ui.push(await measure(bridge.url, true));
    plain.push(await measure(new URL(script, bridge.url).href, false));
  }
  const uiFcp = median(ui.map((r) => r.fcp)), plainFcp = median(plain.map((r) => r.fcp));
  console.log(`runs: ${runs}, main script ${(bytes / 1024).toFixed(1)} KB`);
  console.log(`web UI   first contentful paint  ${uiFcp.toFixed(1)} ms (median)`);
  console.log(`web UI   interactive shell       ${median(ui.map((r) => r.shell)).toFixed(1)} ms (median; the boot screen shows at least 1500 ms)`);
  console.log(`static   first contentful paint  ${plainFcp.toFixed(1)} ms (median, the same bytes as text)`);
  console.log(`ratio    ${(uiFcp / plainFcp).toFixed(2)}x (goal: at most 1.5x)`);
} finally {
  await browser?.close();
  app.child.kill("SIGTERM");
  await Promise.race([app.exited, new Promise((r) => setTimeout(r, 10000).unref())]);
  if (app.exit === null) app.child.kill("SIGKILL");
  x.stop();
  provider.stop();
  home.cleanup();
}
