// The web UI's shell against the real application and a real engine, in
// headless Chromium over the test bridge: persistence of theme and sidebar,
// the language switcher, seeding of the settings sections, the engine and
// configuration toasts, readable errors in the application log, and the
// quit ritual by close request and by SIGTERM. Screenshots are kept.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, call, freePort, launch, layout, makeHome, openPage, providerPanel, readJson, shotPath, startApp, startProvider, startXvfb, status, waitFor, waitForBridge } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const ENGINE = process.env.VELTRANE_CORE_BIN;
const CHROMIUM = "/usr/bin/chromium";
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync(CHROMIUM);
// Run inside tests/accounts/with-keyring.sh: the shell shows signed in.
const skip = !BIN || !ENGINE ? "TAMRIX_BIN or VELTRANE_CORE_BIN not set" : !process.env.DBUS_SESSION_BUS_ADDRESS ? "no private session bus" : !haveDeps && !process.env.CI ? "playwright-core or chromium missing" : false;

const SECTIONS = ["sysproxy", "tun", "dns", "sniffer", "kelvan", "resources"];
const TOKEN = "s3cr3tPanelT0ken";

const settingsFile = (home) => readJson(path.join(home.dataDir, "settings.json"));
const count = (log, re) => (log.match(re) || []).length;

async function startEngine(page, home, port, yaml) {
  mkdirSync(path.join(home.dataDir, "work"), { recursive: true });
  writeFileSync(path.join(home.dataDir, "work", "subscribe.yaml"), yaml ?? `mode: rule\nlog-level: info\nmixed-port: ${port}\nrules:\n  - MATCH,DIRECT\n`);
  // A sanitizer build on a loaded machine may miss the readiness limit.
  for (let i = 0; i < 6; i++) {
    await call(page, "kernel_start").catch(() => {});
    const s = await waitFor("the engine to settle", async () => {
      const st = await status(page);
      return ["running", "failed"].includes(st.state) ? st : null;
    }, 90000);
    if (s.state === "running" || yaml) return s;
  }
  throw new Error("the engine did not run");
}

test("web UI shell against the real application", { skip, timeout: 280000 }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const { exe, bin } = layout(home, ENGINE);
  const provider = await startProvider();
  let context;
  const logs = [];
  try {
    const descriptor = path.join(home.root, "bridge.json");
    const env = { ...appEnv(home, x.display), PATH: `${bin}:${process.env.PATH}`, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS, ...(await providerPanel(provider)) };
    const app = startApp([`--test-bridge=${descriptor}`], env, exe);
    logs.push(app);
    const bridge = await waitForBridge(descriptor);
    context = await launch(profile, WEBUI);
    await context.addInitScript((url) => {
      window.__TAMRIX_BRIDGE__ = { url };
      // What this page sends, to tell its calls from the main window's.
      window.__sent = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (d) {
        try {
          window.__sent.push(JSON.parse(d));
        } catch {}
        return send.call(this, d);
      };
    }, bridge.ws);
    let page = await openPage(context, bridge, { session: await provider.session() });
    const sent = (cmd) => page.evaluate((c) => window.__sent.filter((m) => m.cmd === c), cmd);

    // Seeding. The main window seeded the empty document already; reset it
    // and let this page seed on its own.
    await waitFor("the first seeding", () => SECTIONS.every((s) => settingsFile(home)?.[s]));
    await call(page, "config_reset_all");
    assert.ok(SECTIONS.every((s) => settingsFile(home)[s] == null), JSON.stringify(settingsFile(home)));
    await page.reload();
    await page.locator(".app-main").waitFor();
    await waitFor("this page's seeding", async () => (await sent("config_seed_sections")).length === 1);
    const [seed] = await sent("config_seed_sections");
    assert.deepEqual(seed.args.sections.map((s) => s.name), SECTIONS);
    const doc = await waitFor("the seeded file", () => (SECTIONS.every((s) => settingsFile(home)[s]) ? settingsFile(home) : null));
    for (const s of seed.args.sections) assert.deepEqual(doc[s.name], s.value, s.name);
    assert.equal(doc.tun.stack, "mixed");
    // A complete document seeds nothing; a tun lacking one key gains it.
    const { excludeUidRange, ...tun } = { ...doc.tun, stack: "system" };
    assert.deepEqual(excludeUidRange, []);
    await call(page, "config_save_section", { name: "tun", value: tun });
    await page.reload();
    await page.locator(".app-main").waitFor();
    await waitFor("the tun seeding", async () => (await sent("config_seed_sections")).length === 1);
    assert.deepEqual((await sent("config_seed_sections"))[0].args.sections, [{ name: "tun", value: { ...tun, excludeUidRange: [] } }]);
    await waitFor("tun read back", () => Array.isArray(settingsFile(home).tun.excludeUidRange));
    assert.equal(settingsFile(home).tun.stack, "system");
    await page.reload();
    await page.locator(".app-main").waitFor();
    await page.waitForTimeout(1500);
    assert.deepEqual(await sent("config_seed_sections"), []);

    // Theme and sidebar survive a reload; a stored "blue" reads dark.
    await page.locator(".nav-item").first().waitFor();
    await page.screenshot({ path: shotPath("shell-expanded-dark-en.png") });
    await page.getByTitle("Switch to light").click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    await page.getByTitle("Collapse sidebar").click();
    await page.reload();
    await page.locator(".sidebar.collapsed").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    assert.deepEqual(await page.evaluate(() => [localStorage["tamrix.theme"], localStorage["tamrix.sidebarCollapsed"]]), ["light", "1"]);
    await page.screenshot({ path: shotPath("shell-collapsed-light-en.png") });
    await page.evaluate(() => localStorage.setItem("tamrix.theme", "blue"));
    await page.reload();
    await page.getByTitle("Switch to light").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), undefined);
    await page.getByTitle("Expand sidebar").click();

    // Every shell text turns Chinese and back.
    const shellTexts = () => page.evaluate(() => [...document.querySelectorAll(".nav-item .nav-label, .nav-heading, .topbar-title, .status-card span, .status-node")].map((e) => e.textContent).filter(Boolean));
    const english = await shellTexts();
    assert.ok(english.includes("Nodes") && english.includes("Not connected"), english.join("|"));
    await page.getByLabel("Language").click();
    await page.getByRole("option", { name: "简体中文" }).click();
    const chinese = await shellTexts();
    assert.ok(chinese.includes("节点") && chinese.includes("未连接"), chinese.join("|"));
    for (const t of chinese.filter((t) => !/^(—|[↓↑] .*)$/.test(t))) assert.ok(!english.includes(t), `"${t}" stayed English`);
    await page.screenshot({ path: shotPath("shell-expanded-dark-zh.png") });
    await page.getByLabel("语言").click();
    await page.getByRole("option", { name: "English" }).click();
    assert.deepEqual(await shellTexts(), english);

    // An engine on a configuration the test writes, with its DNS off so
    // that nothing leaves loopback.
    const port = await freePort();
    await call(page, "config_save_section", { name: "dns", value: { ...settingsFile(home).dns, enable: false } });
    await call(page, "config_save_section", { name: "kelvan", value: { ...settingsFile(home).kelvan, mixedPort: String(port) } });
    const running = await startEngine(page, home, port);
    assert.equal(running.state, "running", JSON.stringify(running));
    const enginePid = running.pid;
    // With the engine stopped, its configuration read is "Core is not
    // running" to the user and the raw error in the application log.
    await call(page, "kernel_stop");
    await waitFor("the engine to stop", async () => (await status(page)).state === "stopped", 30000);
    const human = await page.evaluate(() =>
      window.__TAMRIX_TEST__.invoke("kernel_api_configs").then(
        () => "answered",
        (e) => window.__TAMRIX_TEST__.humanizeError("logs.configs", e),
      ),
    );
    assert.equal(human, "Core is not running");
    await waitFor("the error in the log", () => /ui: .*scope=logs\.configs|scope=logs\.configs.*ui: /.test(app.log));

    // A configuration the engine refuses: one failure toast with the
    // supervisor's error.
    const failed = await startEngine(page, home, port, "mode: rule\nmixed-port: [not, a, port]\nrules:\n  - MATCH,DIRECT\n");
    assert.equal(failed.state, "failed");
    const failToast = page.locator(".toast-error", { hasText: "Kernel failed to start" });
    await failToast.first().waitFor({ timeout: 30000 });
    await page.waitForTimeout(1500);
    assert.equal(await failToast.count(), 1);
    assert.equal(await failToast.locator(".toast-sub").textContent(), failed.error);
    await page.screenshot({ path: shotPath("toast-kernel-failed.png") });

    // Opener failures on panel links: the token never reaches the log.
    await page.evaluate(([t]) => window.__TAMRIX_TEST__.openExternal(`https://panel.invalid/#/login?token=${t}`), [TOKEN]);
    await page.evaluate(([t]) => window.__TAMRIX_TEST__.openExternal(`ftp://panel.invalid/x?token=${t}#/login?token=${t}`), [TOKEN]);
    await waitFor("both opener failures in the log", () => count(app.log, /scope=openExternal/g) >= 2);
    assert.match(app.log, /Not allowed to open url ftp:\/\/panel\.invalid\/x\?token=/);
    assert.ok(!app.log.includes(TOKEN), "the panel token reached the application log");

    // Quit asked twice quickly by the system (the close request of the
    // window reaches only the window's own page), with a running engine.
    const again = await startEngine(page, home, port);
    assert.equal(again.state, "running");
    const pid = again.pid;
    const dialog = page.getByRole("alertdialog");
    app.child.kill("SIGTERM");
    app.child.kill("SIGTERM");
    await dialog.waitFor();
    await page.waitForTimeout(800);
    assert.equal(await dialog.count(), 1);
    assert.equal(await dialog.getByRole("heading").textContent(), "Quit TAMRIX?");
    assert.ok((await dialog.textContent()).includes("Quitting will stop the kernel process."));
    await page.screenshot({ path: shotPath("quit-dialog.png") });
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    assert.equal(await dialog.count(), 1);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    app.child.kill("SIGTERM");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Quit" }).click();
    await page.getByText("Stopping kernel…").waitFor();
    await page.screenshot({ path: shotPath("quit-stopping.png") });
    const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("timeout"), 30000).unref())]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.log.slice(-3000));
    assert.ok(gone(pid) && gone(enginePid), `engine ${pid} still runs`);

    // A second run seeds nothing.
    rmSync(descriptor);
    const app2 = startApp([`--test-bridge=${descriptor}`], env, exe);
    logs.push(app2);
    const bridge2 = await waitFor("the second test bridge", () => readJson(descriptor));
    await context.addInitScript((url) => (window.__TAMRIX_BRIDGE__ = { url }), bridge2.ws);
    page = await openPage(context, bridge2);
    const pid2 = (await startEngine(page, home, port)).pid;
    await page.waitForTimeout(1000);
    assert.equal(count(app2.log, /cmd=config_seed_sections/g), 0);
    app2.child.kill("SIGTERM");
    const d2 = page.getByRole("alertdialog");
    await d2.waitFor({ timeout: 20000 });
    await d2.getByRole("button", { name: "Quit" }).click();
    const exit2 = await Promise.race([app2.exited, new Promise((r) => setTimeout(() => r("timeout"), 30000).unref())]);
    assert.deepEqual(exit2, { code: 0, signal: null }, app2.log.slice(-3000));
    assert.ok(gone(pid2), `engine ${pid2} still runs`);
  } catch (e) {
    for (const a of logs) console.error(a.log.slice(-30000));
    throw e;
  } finally {
    for (const a of logs) if (!a.exit) a.child.kill("SIGKILL");
    await context?.close();
    provider.stop();
    x.stop();
    home.cleanup();
    rmSync(profile, { recursive: true, force: true });
  }
});

// Gone, or a zombie that only waits for its reaper.
function gone(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].startsWith("Z");
  } catch {
    return true;
  }
}
