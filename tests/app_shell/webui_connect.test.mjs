// Start-up and connecting against the real application and a real engine:
// the boot screen while the service is down (its two forms in both
// languages, the recovery actions after 15 s, forced re-resolution), the
// gate opening when the service is back, Connect and Disconnect in the top
// bar, a reload while connected, the engine killed while connected, the
// quit ritual while connected; with the takeover real, GNOME's proxy
// settings under the test's own D-Bus session with dconf; the tray's menu
// item, clicked over D-Bus. Signed in against the fake provider service
// (the guest service in front of it is what goes down); run inside
// tests/accounts/with-keyring.sh, and every private bus gets a keyring of
// its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, call, freePort, launch, layout, makeHome, openPage, readJson, run, shotPath, startApp, startGuestService, startProvider, startXvfb, status, waitFor, waitForBridge } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const ENGINE = process.env.VELTRANE_CORE_BIN;
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync("/usr/bin/chromium");
const skip = !BIN || !ENGINE ? "TAMRIX_BIN or VELTRANE_CORE_BIN not set" : !process.env.DBUS_SESSION_BUS_ADDRESS ? "no private session bus" : !haveDeps && !process.env.CI ? "playwright-core or chromium missing" : false;
const skipReal = skip || (!existsSync("/usr/bin/dbus-daemon") || !existsSync("/usr/libexec/dconf-service") ? "dbus-daemon or dconf-service missing" : false);

// A session bus of the test's own whose dconf service keeps its database
// in the test's folders, where the application and gsettings read it.
async function privateBus(env) {
  mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const address = await new Promise((resolve, reject) => {
    createInterface({ input: bus.stdout }).once("line", resolve);
    setTimeout(() => reject(new Error("dbus-daemon did not start")), 10000).unref();
  });
  // The session lives in the Secret Service: an unlocked keyring on this bus.
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], { env: { ...env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ["pipe", "ignore", "inherit"] });
  keyring.stdin.end("tamrix-test");
  await waitFor("the keyring on the private bus", () =>
    /boolean true/.test(run("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { ...env, DBUS_SESSION_BUS_ADDRESS: address }).out),
  10000);
  return {
    address,
    stop: () => {
      keyring.kill("SIGTERM");
      bus.kill("SIGTERM");
    },
  };
}

// The reload a settings save starts in the background has ended.
const RELOAD_ENDS = /reload: (applied to kernel|kernel reload failed|no subscription synced yet|subscription cleared meanwhile|remerge failed)/;

// The engine on the test's port. The application's syncs and reloads
// rewrite the engine's file whenever they land, with the port of the
// stored settings (a fixed default the tests running beside this one
// share): the port is stored there first, once its reload has ended,
// and the file is written for a start before the first sync.
async function startEngine(page, app, home, port) {
  const settings = path.join(home.dataDir, "settings.json");
  const kelvan = await waitFor("the seeded settings", () => readJson(settings)?.kelvan);
  if (kelvan.mixedPort !== String(port)) {
    const from = app.log.length;
    await call(page, "config_save_section", { name: "kelvan", value: { ...kelvan, mixedPort: String(port) } });
    await waitFor("the settings' reload", () => RELOAD_ENDS.test(app.log.slice(from)), 90000);
  }
  mkdirSync(path.join(home.dataDir, "work"), { recursive: true });
  writeFileSync(path.join(home.dataDir, "work", "subscribe.yaml"), `mode: rule\nlog-level: info\nmixed-port: ${port}\nrules:\n  - MATCH,DIRECT\n`);
  for (let i = 0; i < 6; i++) {
    await call(page, "kernel_start").catch(() => {});
    const s = await waitFor("the engine to settle", async () => {
      const st = await status(page);
      return ["running", "failed"].includes(st.state) ? st : null;
    }, 90000);
    if (s.state !== "running") continue;
    // A call that fails under load leaves the port unknown: try again.
    const configs = await call(page, "kernel_api_configs").catch(() => ({}));
    if (configs["mixed-port"] === port) return s;
    await call(page, "kernel_stop").catch(() => {});
    await waitFor("the engine to stop", async () => (await status(page)).state !== "running", 30000);
  }
  throw new Error("the engine did not run on the given port");
}

const USABLE = { plan: { id: 1, name: "Basic", price_types: [1] }, reset_day: 1, is_available: true, is_traffic_depleted: false, is_expired: false, is_suspend: false, u: 0, d: 0, quota_bytes: 1073741824, temp_quota_bytes: 0 };

async function session(env, body, cleanups = []) {
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const { exe, bin } = layout(home, ENGINE);
  const provider = await startProvider();
  await provider.control("/config", { user_subscribe: USABLE });
  const svc = await startGuestService({ upstream: provider.info.mainplain });
  let context, app;
  try {
    const descriptor = path.join(home.root, "bridge.json");
    const base = {
      ...appEnv(home, x.display),
      PATH: `${bin}:${process.env.PATH}`,
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      VELTRANE_PANEL_URL: svc.url,
      VELTRANE_PANEL_ENDPOINTS_URL: `${svc.url}/urls.txt`,
    };
    const appenv = { ...base, ...(await env(home, base)) };
    app = startApp([`--test-bridge=${descriptor}`], appenv, exe);
    const bridge = await waitForBridge(descriptor);
    context = await launch(profile, WEBUI);
    await context.addInitScript((url) => {
      window.__TAMRIX_BRIDGE__ = { url };
      window.__sent = [];
      // The boot title's texts with the page's own time of each: the
      // minimum display is the page's timer, which a test process taking
      // its time after the load under a busy machine cannot measure.
      window.__titles = [];
      new MutationObserver(() => {
        const t = document.querySelector(".boot-title")?.textContent;
        if (t && window.__titles.at(-1)?.text !== t) window.__titles.push({ text: t, at: performance.now() });
      }).observe(document, { subtree: true, childList: true, characterData: true });
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (d) {
        try {
          const m = JSON.parse(d);
          window.__sent.push({ cmd: m.cmd, args: m.args, at: Date.now() });
        } catch {}
        return send.call(this, d);
      };
    }, bridge.ws);
    // Signed in through the application's own command, with nothing of
    // that page kept.
    const first = await openPage(context, bridge, { shell: false });
    await call(first, "session_set", { session: await provider.session() });
    await first.evaluate(() => localStorage.clear());
    await first.close();
    try {
      await body({ svc, app, home, context, bridge, appenv });
    } catch (e) {
      // What the page and the application showed when it went wrong.
      for (const [i, p] of context.pages().entries()) {
        await p.screenshot({ path: shotPath(`connect-failure-${i}.png`) }).catch(() => {});
        const toasts = await p.locator(".toast").allTextContents().catch(() => []);
        if (toasts.length) console.error("toasts:", toasts);
      }
      console.error(app.log.slice(-4000));
      throw e;
    }
  } finally {
    await context?.close();
    if (app && app.exit === null) {
      app.child.kill("SIGKILL");
      await app.exited;
    }
    for (const c of cleanups) c();
    x.stop();
    await svc.close();
    provider.stop();
    home.cleanup();
    rmSync(profile, { recursive: true, force: true });
  }
}

// The boot screen's first title, then after its minimum display the
// second; the first lasts only that long, so a busy machine may show the
// test the second one only: the page's own record says what it showed.
async function bootTitles(page, first, second, lang) {
  const held = page.locator(".boot-title", { hasText: first });
  if (await held.isVisible()) await page.screenshot({ path: shotPath(`boot-loading-${lang}.png`) }).catch(() => {});
  await page.locator(".boot-title", { hasText: second }).waitFor({ timeout: 30000 });
  const titles = await page.evaluate(() => window.__titles);
  const shown = (text) => titles.find((t) => t.text.includes(text))?.at;
  assert.equal(titles[0]?.text, first, JSON.stringify(titles));
  // Both times are rounded by the page's clock.
  assert.ok(shown(second) - shown(first) >= 1490, JSON.stringify(titles));
}

const sent = (page, cmd) => page.evaluate((c) => window.__sent.filter((m) => m.cmd === c), cmd);
const connectButton = (page) => page.locator(".topbar .connect-btn");

test("the boot gate waits for the service, then Connect, reload, engine death and quit while connected", { skip, timeout: 290000 }, async () => {
  await session(() => ({ VELTRANE_TAKEOVER: "dry-run" }), async ({ svc, app, home, context, bridge }) => {
    svc.up = false;
    const page = await openPage(context, bridge, { shell: false });
    await bootTitles(page, "Initializing", "Connecting", "en");
    // The recovery actions come 15 s after the gate mounted, by the page's
    // clock, which a loaded machine runs late.
    await page.getByRole("button", { name: "Retry now" }).waitFor({ timeout: 60000 });
    await page.locator(".boot-details summary").click();
    const details = await page.locator(".boot-details code").textContent();
    // The service down: its endpoints list does not answer.
    assert.match(details, /^PANEL_UNREACHABLE · endpoints list fetch failed: /);
    await page.screenshot({ path: shotPath("boot-error-en.png") });

    // The same screen in Chinese, in both forms.
    const zh = await context.newPage();
    await zh.addInitScript(() => localStorage.setItem("veltrane.language", "zh-CN"));
    await zh.goto(bridge.url);
    await bootTitles(zh, "正在初始化", "正在连接", "zh");
    await zh.screenshot({ path: shotPath("boot-error-zh.png") });
    await zh.close();
    // The language is stored for the origin: back to English for the rest.
    await page.evaluate(() => localStorage.setItem("veltrane.language", "en-US"));

    // Retries resolve the origin again, forced; the service coming back
    // opens the gate on the next one.
    const calls = await waitFor("two retries", async () => {
      const c = await sent(page, "resolve_panel_url");
      return c.length >= 3 ? c : null;
    }, 60000);
    const forced = calls.map((m) => m.args.force);
    assert.equal(forced[0], false);
    assert.ok(forced.slice(1).every((f) => f === true), JSON.stringify(forced));
    svc.up = true;
    // The next retry may be the longest back-off (30 s) away.
    await page.locator(".app-main").waitFor({ timeout: 90000 });
    assert.ok(svc.requests("/api/v1/app/desktop/comm/config").length >= 1);

    const port = await freePort();
    await startEngine(page, app, home, port);
    await connectButton(page).click();
    await connectButton(page).filter({ hasText: /^\s*Disconnect\s*$/ }).waitFor({ timeout: 30000 });
    const live = await call(page, "takeover_get_session");
    assert.equal(live.takeover, "sysProxy");
    assert.equal(typeof live.connectedSinceMs, "number");
    await page.screenshot({ path: shotPath("shell-connected.png") });
    await connectButton(page).click();
    await connectButton(page).filter({ hasText: /^\s*Connect\s*$/ }).waitFor({ timeout: 30000 });
    assert.equal((await call(page, "takeover_get_session")).takeover, "none");

    // A reload while connected comes back connected with the same start time.
    await connectButton(page).click();
    await connectButton(page).filter({ hasText: /^\s*Disconnect\s*$/ }).waitFor({ timeout: 30000 });
    const since = (await call(page, "takeover_get_session")).connectedSinceMs;
    await page.reload();
    await page.locator(".app-main").waitFor({ timeout: 40000 });
    await connectButton(page).filter({ hasText: /^\s*Disconnect\s*$/ }).waitFor({ timeout: 20000 });
    assert.equal((await call(page, "takeover_get_session")).connectedSinceMs, since);
    assert.equal((await sent(page, "takeover_apply")).length, 0);

    // The engine killed while connected and started again: the dashboard
    // leaves PROTECTED while it is down, a notice tells of the restart, and
    // the connection stays.
    // Every pill text from now on, starting with the one shown (other
    // parts of the page change meanwhile).
    await page.evaluate(() => {
      window.__pills = [document.querySelector(".db-traffic-marks .db-pill")?.textContent];
      new MutationObserver(() => {
        const t = document.querySelector(".db-traffic-marks .db-pill")?.textContent;
        if (t && window.__pills.at(-1) !== t) window.__pills.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    assert.equal(await page.locator(".db-traffic-marks .db-pill").textContent(), "PROTECTED");
    const killed = await status(page);
    process.kill(killed.pid, "SIGKILL");
    const respawned = page.locator(".toast-warn", { hasText: "Kernel stopped unexpectedly and was restarted" });
    await respawned.waitFor({ timeout: 60000 });
    const back = await status(page);
    assert.equal(back.state, "running");
    assert.notEqual(back.pid, killed.pid);
    assert.deepEqual(await page.evaluate(() => window.__pills), ["PROTECTED", "RESTARTING", "PROTECTED"]);
    await connectButton(page).filter({ hasText: /^\s*Disconnect\s*$/ }).waitFor();
    await page.screenshot({ path: shotPath("engine-respawned.png") });

    // The engine killed while connected, and unable to come back (the
    // supervisor respawns it until its failure limit): reverted once.
    const engineLink = path.join(home.root, "app", "veltrane-core");
    renameSync(engineLink, `${engineLink}.real`);
    writeFileSync(engineLink, "#!/bin/sh\nexit 3\n", { mode: 0o755 });
    await page.evaluate(() => {
      window.__reverted = 0;
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) if (n.nodeType === 1 && n.matches(".toast-warn") && n.textContent.includes("Reverted to direct connection")) window.__reverted++;
      }).observe(document.body, { subtree: true, childList: true });
    });
    const { pid } = await status(page);
    process.kill(pid, "SIGKILL");
    const reverted = page.locator(".toast-warn", { hasText: "Reverted to direct connection" });
    await reverted.waitFor({ timeout: 90000 });
    rmSync(engineLink);
    renameSync(`${engineLink}.real`, engineLink);
    assert.equal(await reverted.locator(".toast-sub").textContent(), "Kernel stopped unexpectedly · system proxy reset");
    await connectButton(page).filter({ hasText: /^\s*Connect\s*$/ }).waitFor();
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(await page.evaluate(() => window.__reverted), 1);

    // A mixed port another program holds: the engine runs on without it,
    // so the start fails with the engine's own error, which the page shows.
    const taken = createServer();
    const takenPort = await freePort();
    await new Promise((r) => taken.listen(takenPort, "127.0.0.1", r));
    const from = app.log.length;
    const kelvan = readJson(path.join(home.dataDir, "settings.json")).kelvan;
    await call(page, "config_save_section", { name: "kelvan", value: { ...kelvan, mixedPort: String(takenPort) } });
    await waitFor("the settings' reload", () => RELOAD_ENDS.test(app.log.slice(from)), 90000);
    writeFileSync(path.join(home.dataDir, "work", "subscribe.yaml"), `mode: rule\nlog-level: info\nmixed-port: ${takenPort}\nrules:\n  - MATCH,DIRECT\n`);
    await call(page, "kernel_start");
    const portFailed = page.locator(".toast-error", { hasText: "could not open its mixed port" });
    await portFailed.waitFor({ timeout: 60000 });
    assert.equal(await portFailed.locator(".toast-message").textContent(), "Kernel failed to start");
    const sub = await portFailed.locator(".toast-sub").textContent();
    assert.ok(sub.startsWith("the engine could not open its mixed port: ") && sub.includes(`127.0.0.1:${takenPort}`) && sub.includes("Address already in use"), sub);
    const failedStatus = await status(page);
    assert.equal(failedStatus.state, "failed");
    assert.equal(failedStatus.error, sub);
    await page.screenshot({ path: shotPath("engine-port-taken.png") });
    await new Promise((r) => taken.close(r));

    // Quitting while connected disconnects before it stops the engine.
    await startEngine(page, app, home, port);
    await connectButton(page).click();
    await connectButton(page).filter({ hasText: /^\s*Disconnect\s*$/ }).waitFor({ timeout: 30000 });
    await page.evaluate(() => {
      window.__labels = [];
      new MutationObserver(() => {
        const t = document.querySelector("[data-testid=task-overlay] .task-label")?.textContent;
        if (t && window.__labels.at(-1) !== t) window.__labels.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    app.child.kill("SIGTERM");
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor({ timeout: 20000 });
    await dialog.getByRole("button", { name: "Quit" }).click();
    const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("timeout"), 40000).unref())]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.log.slice(-3000));
    const labels = await page.evaluate(() => window.__labels).catch(() => null);
    if (labels) {
      const a = labels.indexOf("Disconnecting…"), b = labels.indexOf("Stopping kernel…");
      assert.ok(a >= 0 && b > a, JSON.stringify(labels));
    }
  });
});

test("a real takeover writes GNOME's proxy settings and clears them on disconnect and quit", { skip: skipReal, timeout: 240000 }, async () => {
  const cleanups = [];
  await session(
    async (home, base) => {
      const env = { ...base, XDG_CONFIG_HOME: path.join(home.root, "home", ".config"), XDG_CURRENT_DESKTOP: "GNOME", GSETTINGS_BACKEND: "dconf" };
      const bus = await privateBus(env);
      cleanups.push(bus.stop);
      return { XDG_CONFIG_HOME: env.XDG_CONFIG_HOME, XDG_CURRENT_DESKTOP: "GNOME", GSETTINGS_BACKEND: "dconf", DBUS_SESSION_BUS_ADDRESS: bus.address };
    },
    async ({ svc, app, home, context, bridge, appenv }) => {
      const gs = (...key) => run("gsettings", ["get", ...key], appenv).out.trim();
      assert.equal(gs("org.gnome.system.proxy", "mode"), "'none'");
      const page = await openPage(context, bridge);
      const port = await freePort();
      await startEngine(page, app, home, port);
      await connectButton(page).click();
      await connectButton(page).filter({ hasText: /^\s*Disconnect\s*$/ }).waitFor({ timeout: 30000 });
      assert.equal(gs("org.gnome.system.proxy", "mode"), "'manual'");
      assert.equal(gs("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
      assert.equal(gs("org.gnome.system.proxy.http", "port"), String(port));
      assert.equal(gs("org.gnome.system.proxy.https", "port"), String(port));
      await connectButton(page).click();
      await connectButton(page).filter({ hasText: /^\s*Connect\s*$/ }).waitFor({ timeout: 30000 });
      assert.equal(gs("org.gnome.system.proxy", "mode"), "'none'");

      await connectButton(page).click();
      await connectButton(page).filter({ hasText: /^\s*Disconnect\s*$/ }).waitFor({ timeout: 30000 });
      assert.equal(gs("org.gnome.system.proxy", "mode"), "'manual'");
      app.child.kill("SIGTERM");
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor({ timeout: 20000 });
      await dialog.getByRole("button", { name: "Quit" }).click();
      await Promise.race([app.exited, new Promise((r) => setTimeout(r, 40000).unref())]);
      assert.equal(gs("org.gnome.system.proxy", "mode"), "'none'");
    },
    cleanups,
  );
});

// The tray menu is exported over D-Bus (dbusmenu); a click on its toggle
// item reaches the page as "tray:toggle-connect".
function trayMenu(appenv) {
  const gd = (...a) => run("gdbus", ["call", "--session", ...a], appenv);
  const names = gd("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames").out;
  for (const name of names.match(/':[0-9.]+'/g) ?? []) {
    const dest = name.slice(1, -1);
    const tree = run("gdbus", ["introspect", "--session", "--dest", dest, "--object-path", "/", "--recurse"], appenv).out;
    const at = tree.match(/node (\/org\/ayatana\/NotificationItem\/[^ ]+\/Menu)/);
    if (at) return { dest, path: at[1], gd };
  }
  return null;
}

const skipTray = skipReal || (!existsSync("/usr/bin/gdbus") ? "gdbus missing" : false);

test("the tray's connect item toggles the connection in the page", { skip: skipTray, timeout: 240000 }, async () => {
  const cleanups = [];
  await session(
    async (home, base) => {
      const bus = await privateBus({ ...base, XDG_CONFIG_HOME: path.join(home.root, "home", ".config") });
      cleanups.push(bus.stop);
      return { VELTRANE_TAKEOVER: "dry-run", DBUS_SESSION_BUS_ADDRESS: bus.address };
    },
    async ({ svc, app, home, context, bridge, appenv }) => {
      const page = await openPage(context, bridge);
      await startEngine(page, app, home, await freePort());
      const env = { ...appenv, LC_ALL: "C.UTF-8" };
      const menu = await waitFor("the tray menu on the bus", () => trayMenu(env), 30000);
      const items = () => {
        const out = menu.gd("--dest", menu.dest, "--object-path", menu.path, "--method", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []").out;
        return [...out.matchAll(/\((\d+), \{[^}]*'label': <'([^']*)'>/g)].map((m) => ({ id: m[1], label: m[2] }));
      };
      const click = (id) => menu.gd("--dest", menu.dest, "--object-path", menu.path, "--method", "com.canonical.dbusmenu.Event", id, "clicked", "<0>", "0");
      const [status0, toggle] = items();
      assert.deepEqual([status0.label, toggle.label], ["未连接", "连接"]);
      // The application's own window loads the page too, and both pages
      // would act on one click: lightweight mode closes the window first.
      click(items().find((i) => i.label === "轻量模式").id);
      await waitFor("the window to close", () => app.log.includes("tray: entered lightweight mode"));

      click(toggle.id);
      await connectButton(page).filter({ hasText: /^\s*Disconnect\s*$/ }).waitFor({ timeout: 30000 });
      assert.equal((await call(page, "takeover_get_session")).takeover, "sysProxy");
      // The menu follows the connection.
      await waitFor("the tray to show the takeover", () => {
        const [a, b] = items();
        return a.label === "系统代理已接管" && b.label === "断开连接";
      });

      click(toggle.id);
      await connectButton(page).filter({ hasText: /^\s*Connect\s*$/ }).waitFor({ timeout: 30000 });
      assert.equal((await call(page, "takeover_get_session")).takeover, "none");
      await waitFor("the tray to show no takeover", () => items()[1].label === "连接");
      // Without a window, the tray's quit item stops the engine and ends
      // the program.
      click(items().find((i) => i.label === "退出应用").id);
      assert.deepEqual(await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("timeout"), 30000).unref())]), { code: 0, signal: null });
    },
    cleanups,
  );
});
