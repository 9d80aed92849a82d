// A settings save while the engine runs, against the real application: the
// session is stored through the application's own command (in a private
// keyring), a sync against the fake provider service writes the engine's
// configuration, and a save reloads the running engine and toasts; killed,
// the application takes its engine with it.
// Run inside tests/accounts/with-keyring.sh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, call, freePort, launch, layout, makeHome, openPage, providerPanel, readJson, shotPath, startApp, startProvider, startXvfb, status, waitFor, waitForBridge } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const ENGINE = process.env.VELTRANE_CORE_BIN;
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync("/usr/bin/chromium");
const skip = !BIN || !ENGINE ? "TAMRIX_BIN or VELTRANE_CORE_BIN not set" : !process.env.DBUS_SESSION_BUS_ADDRESS ? "no private session bus" : !haveDeps && !process.env.CI ? "playwright-core or chromium missing" : false;

test("a settings save while the engine runs reloads it and toasts", { skip, timeout: 240000 }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const provider = await startProvider();
  const { exe, bin } = layout(home, ENGINE);
  let context, app;
  try {
    const port = await freePort();
    await provider.control("/config", {
      subscribe_yaml: `mixed-port: ${port}\nmode: rule\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,DIRECT\n`,
    });
    const descriptor = path.join(home.root, "bridge.json");
    const env = {
      ...appEnv(home, x.display),
      PATH: `${bin}:${process.env.PATH}`,
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      ...(await providerPanel(provider)),
    };
    app = startApp([`--test-bridge=${descriptor}`], env, exe);
    const bridge = await waitForBridge(descriptor);
    context = await launch(profile, WEBUI);
    await context.addInitScript((url) => (window.__TAMRIX_BRIDGE__ = { url }), bridge.ws);
    // Signed in only once nothing leaves loopback; the shell then shows.
    const page = await openPage(context, bridge, { shell: false });
    const settings = () => readJson(path.join(home.dataDir, "settings.json"));
    await waitFor("the seeded sections", () => settings()?.kelvan && settings()?.dns);

    // Nothing leaves loopback: the engine's resolver is off.
    await call(page, "config_save_section", { name: "dns", value: { ...settings().dns, enable: false } });
    await call(page, "config_save_section", { name: "kelvan", value: { ...settings().kelvan, mixedPort: String(port) } });
    await call(page, "session_set", { session: await provider.session() });
    await page.reload();
    await page.locator(".app-main").waitFor({ timeout: 60000 });
    await page.waitForFunction(() => !!window.__TAMRIX_TEST__);
    const snap = await call(page, "config_bootstrap");
    assert.ok(JSON.stringify(snap).includes('"has_yaml":true'), JSON.stringify(snap));
    for (let i = 0; i < 6 && (await status(page)).state !== "running"; i++) {
      await call(page, "kernel_start").catch(() => {});
      await waitFor("the engine to settle", async () => ["running", "failed"].includes((await status(page)).state), 90000);
    }
    assert.equal((await status(page)).state, "running");

    // An engine section restarts the engine; any other section hot-reloads it.
    const applied = page.locator(".toast-success", { hasText: "Config applied" });
    for (const [name, change, sub] of [
      ["kelvan", { logLevel: "debug" }, "Kernel restarted"],
      ["sysproxy", { bypass: ["127.0.0.1", "*.lan"] }, "Hot-reloaded"],
    ]) {
      const logAt = app.log.length;
      await call(page, "config_save_section", { name, value: { ...settings()[name], ...change } });
      // Toasts last 2400 ms: wait for this one by its own sub-text.
      await applied.filter({ has: page.locator(".toast-sub", { hasText: sub }) }).waitFor({ timeout: 30000 });
      assert.ok(!app.log.slice(logAt).includes("no subscription synced yet"), name);
      await page.screenshot({ path: shotPath(`toast-config-applied-${name}.png`) });
    }

    // Killed outright, with no stop of its own, the application still takes
    // its engine with it.
    const { pid } = await status(page);
    assert.ok(pid > 0);
    app.child.kill("SIGKILL");
    await app.exited;
    const gone = () => !existsSync(`/proc/${pid}`) || /^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, "utf8"));
    await waitFor("the engine to end with the application", gone, 30000);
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
