// The settings view against the real application over the test bridge, with
// a real engine whose subscription comes from the fake provider service:
// saves of several sections with their phases, the settings file, the
// engine's new mixed port carrying a curl, the log level, the engine
// restart, the reset of the whole document, and screenshots of every
// page in both languages. Run inside tests/accounts/with-keyring.sh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, call, freePort, launch, layout, makeHome, openPage, providerPanel, readJson, shotPath, startApp, startProvider, startXvfb, status, waitFor, waitForBridge } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const ENGINE = process.env.VELTRANE_CORE_BIN;
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync("/usr/bin/chromium");
const skip = !BIN || !ENGINE
  ? "TAMRIX_BIN or VELTRANE_CORE_BIN not set"
  : !process.env.DBUS_SESSION_BUS_ADDRESS
    ? "no private session bus"
    : !haveDeps && !process.env.CI
      ? "playwright-core or chromium missing"
      : !existsSync("/usr/bin/curl")
        ? "curl missing"
        : false;

const SECTIONS = ["sysproxy", "tun", "dns", "sniffer", "kelvan", "resources", "general"];

// Every phase the overlay shows, in order, as "label|sub".
function recordPhases() {
  window.__phases = [];
  const seen = () => {
    const label = document.querySelector('[data-testid="settings-phase-label"]')?.textContent;
    if (!label) return;
    const sub = document.querySelector('[data-testid="settings-phase-sub"]')?.textContent ?? "";
    const entry = `${label}|${sub}`;
    if (window.__phases.at(-1) !== entry) window.__phases.push(entry);
  };
  new MutationObserver(seen).observe(document, { subtree: true, childList: true, characterData: true });
}

test("the settings view saves, restarts and resets against the real application and engine", { skip, timeout: 240000 }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const provider = await startProvider();
  const { exe, bin } = layout(home, ENGINE);
  // The page curl fetches through the engine's new port.
  const origin = createServer((req, res) => res.writeHead(200, { "Content-Type": "text/plain" }).end("origin ok\n"));
  await new Promise((r) => origin.listen(0, "127.0.0.1", r));
  let context, app;
  try {
    const port = await freePort();
    const newPort = await freePort();
    await provider.control("/config", {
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
    app = startApp([`--test-bridge=${descriptor}`], env, exe);
    const bridge = await waitForBridge(descriptor);
    context = await launch(profile, WEBUI);
    await context.addInitScript((url) => {
      window.__TAMRIX_BRIDGE__ = { url };
      if (!localStorage.getItem("veltrane.language")) localStorage.setItem("veltrane.language", "en-US");
    }, bridge.ws);
    await context.addInitScript(recordPhases);
    // Signed in only once nothing leaves loopback: the engine's resolver is off.
    const page = await openPage(context, bridge, { shell: false });
    const settings = () => readJson(path.join(home.dataDir, "settings.json"));
    await waitFor("the seeded sections", () => settings()?.kelvan && settings()?.dns);
    await call(page, "config_save_section", { name: "dns", value: { ...settings().dns, enable: false } });
    await call(page, "config_save_section", { name: "kelvan", value: { ...settings().kelvan, mixedPort: String(port) } });
    await call(page, "session_set", { session: await provider.session() });
    await page.reload();
    await page.locator(".app-main").waitFor({ timeout: 60000 });
    await page.waitForFunction(() => !!window.__TAMRIX_TEST__);
    const snap = await call(page, "config_bootstrap");
    assert.ok(JSON.stringify(snap).includes('"has_yaml":true'), JSON.stringify(snap));
    // One read decides: a second read could catch a restart the reload
    // task began in between.
    const ensureRunning = async () => {
      for (let i = 0; i < 6; i++) {
        await waitFor("the engine to settle", async () => ["running", "failed", "stopped"].includes((await status(page)).state), 90000);
        if ((await status(page)).state === "running") return;
        await call(page, "kernel_start").catch(() => {});
      }
      assert.fail(`the engine did not start: ${(await status(page)).state}`);
    };
    await ensureRunning();

    const open = async (id) => {
      await page.locator(`[data-section="${id}"]`).click();
      return page.locator(`[data-page="${id}"]`);
    };
    const phases = () => page.evaluate(() => window.__phases.splice(0));
    const saveAndSettle = async () => {
      await page.getByRole("region", { name: /^Unsaved changes/ }).getByRole("button", { name: "Save" }).click();
      await page.getByTestId("settings-phase").waitFor({ timeout: 5000 });
      await page.getByTestId("settings-phase").waitFor({ state: "detached", timeout: 30000 });
      return phases();
    };
    await page.locator('.nav-item[data-view="settings"]').click();
    await page.locator('[data-section="sysproxy"]').waitFor({ timeout: 30000 });
    await phases();

    // A new mixed port and another domain mapping mode, saved together.
    const core = await open("kelvan");
    const mixed = core.locator(".text-row", { hasText: "Mixed Port" }).locator("input");
    assert.equal(await mixed.inputValue(), String(port));
    await mixed.fill(`${newPort}x`);
    await mixed.press("Tab");
    assert.equal(await mixed.inputValue(), String(newPort));
    const dns = await open("dns");
    await dns.getByRole("radiogroup", { name: "Domain Mapping Mode" }).getByRole("radio", { name: "Normal" }).click();
    const bar = page.getByRole("region", { name: "Unsaved changes · 2 sections" });
    assert.match(await bar.textContent(), /「DNS Override」、「Core」Changes pending/);
    assert.equal(await page.locator('[data-section="kelvan"] .se-dot').getAttribute("title"), "Unsaved changes");
    const logAt = app.log.length;
    // The view's restart phase is shown for a fixed time; the application
    // restarts the engine when its reload task gets to the change, which
    // may be after the phase has ended.
    const applied = () => app.log.split("reload: applied to kernel").length - 1;
    const portApplied = applied();
    assert.deepEqual(await saveAndSettle(), ["Saving configuration…|2 sections · writing config", "Restarting core…|restart core", "Applied|"]);
    assert.equal(await page.locator(".se-dot").count(), 0);
    assert.equal(settings().kelvan.mixedPort, String(newPort));
    assert.equal(settings().dns.enhanced, "normal");
    await waitFor("the engine on the new port", async () => (await call(page, "kernel_api_configs").catch(() => ({})))["mixed-port"] === newPort, 60000).catch((e) => {
      console.error(app.log.slice(logAt));
      throw e;
    });
    await waitFor("the port change applied", async () => applied() > portApplied, 90000);
    await ensureRunning();
    // The origin lives in this process: curl runs beside it, not blocking it.
    const curl = await new Promise((resolve) => {
      const c = spawn("/usr/bin/curl", ["-sS", "--max-time", "20", "-x", `http://127.0.0.1:${newPort}`, `http://127.0.0.1:${origin.address().port}/`]);
      let out = "";
      let err = "";
      c.stdout.on("data", (d) => (out += d));
      c.stderr.on("data", (d) => (err += d));
      c.on("exit", (code) => resolve({ code, out, err }));
    });
    assert.equal(curl.out, "origin ok\n", curl.err);

    // The option labelled WARN stores "warning".
    await open("kelvan");
    await core.getByRole("radiogroup", { name: "Log Level" }).getByRole("radio", { name: "WARN" }).click();
    const appliedBefore = applied();
    assert.deepEqual(await saveAndSettle(), ["Saving configuration…|writing config", "Restarting core…|restart core", "Applied|"]);
    assert.equal(settings().kelvan.logLevel, "warning");
    await waitFor("the log level change applied", async () => applied() > appliedBefore, 90000);
    await ensureRunning();

    // General alone: no restart phase.
    const general = await open("general");
    const admin = general.getByRole("switch", { name: "Start as administrator at login" });
    assert.equal(await admin.count(), (await call(page, "admin_autostart_supported")) === true ? 1 : 0);
    await general.getByRole("switch", { name: "Silent Start" }).click();
    assert.deepEqual(await saveAndSettle(), ["Saving configuration…|writing config", "Applied|"]);
    assert.equal(settings().general.silent, true);

    // Restart core: a new engine process.
    const before = (await status(page)).pid;
    await open("kelvan");
    const card = page.getByTestId("engine-card");
    await card.getByText("RUNNING", { exact: true }).waitFor({ timeout: 30000 });
    await card.getByRole("button", { name: "Restart core" }).click();
    await waitFor("a new engine", async () => {
      const s = await status(page);
      return s.state === "running" && s.pid && s.pid !== before;
    }, 60000);
    await card.getByText("RUNNING", { exact: true }).waitFor({ timeout: 30000 });
    await card.getByRole("button", { name: "Restart core" }).and(page.locator(":enabled")).waitFor({ timeout: 30000 });

    // Every page in both languages.
    for (const lang of ["en-US", "zh-CN"]) {
      await page.evaluate((l) => localStorage.setItem("veltrane.language", l), lang);
      await page.reload();
      await page.locator(".app-main").waitFor();
      await page.locator('.nav-item[data-view="settings"]').click();
      for (const id of SECTIONS) {
        await open(id);
        await page.locator(`[data-page="${id}"]`).waitFor();
        await new Promise((r) => setTimeout(r, 400));
        await page.screenshot({ path: shotPath(`settings-${id}-${lang}.png`) });
        // The view area scrolls: its lower half as well.
        if (await page.locator(".view-area").evaluate((el) => el.scrollHeight > el.clientHeight + 40)) {
          await page.locator(".view-area").evaluate((el) => el.scrollTo(0, el.scrollHeight));
          await new Promise((r) => setTimeout(r, 200));
          await page.screenshot({ path: shotPath(`settings-${id}-${lang}-end.png`) });
          await page.locator(".view-area").evaluate((el) => el.scrollTo(0, 0));
        }
      }
    }
    await page.evaluate(() => localStorage.setItem("veltrane.language", "en-US"));
    await page.reload();
    await page.locator(".app-main").waitFor();
    await page.locator('.nav-item[data-view="settings"]').click();

    // Reset all: a danger dialog where Enter does nothing and Escape cancels.
    const kept = JSON.stringify(settings());
    await (await open("general")).getByRole("button", { name: "Reset all settings" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Reset all settings\?/);
    await page.keyboard.press("Enter");
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await dialog.count(), 1);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(JSON.stringify(settings()), kept);
    await (await open("general")).getByRole("button", { name: "Reset all settings" }).click();
    await page.screenshot({ path: shotPath("settings-reset-confirm-en-US.png") });
    await dialog.getByRole("button", { name: "Reset all" }).click();
    await page.locator(".toast", { hasText: "Settings restored to defaults" }).waitFor({ timeout: 15000 });
    const reset = settings();
    for (const s of ["sysproxy", "tun", "dns", "sniffer", "kelvan", "resources"]) assert.equal(reset[s] ?? null, null, `${s}: ${JSON.stringify(reset[s])}`);
    assert.equal(reset.general.silent, false);
    await open("kelvan");
    assert.equal(await mixed.inputValue(), "33893");
  } catch (e) {
    if (app) console.error(`# failed: ${e?.stack ?? e}\n${app.tail()}`);
    throw e;
  } finally {
    if (app && !app.exit) app.child.kill("SIGKILL");
    await context?.close();
    origin.close();
    provider.stop();
    x.stop();
    home.cleanup();
    rmSync(profile, { recursive: true, force: true });
  }
});
