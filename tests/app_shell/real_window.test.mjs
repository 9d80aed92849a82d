// The web UI inside the application's own WebKitGTK window, driven through
// WebKitGTK's WebDriver under a private Xvfb: boot against the fake
// provider service's https origin (its CA only in SSL_CERT_FILE), sign
// in, connect, the dashboard showing a real download's traffic, "Sync Now"
// pressed again and again while that download runs, sign out. The program
// runs in a folder of the test's with core dumps on: a crash keeps its
// core there and the failure says where. Run inside
// tests/accounts/with-keyring.sh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, freePort, layout, makeHome, readJson, shotPath, startApp, startProvider, startXvfb, waitFor, waitForBridge } from "./harness.mjs";
import { DRIVER, newSession, startDriver } from "./webdriver.mjs";

const ENGINE = process.env.VELTRANE_CORE_BIN;
const skip = !BIN || !ENGINE ? "TAMRIX_BIN or VELTRANE_CORE_BIN not set" : !process.env.DBUS_SESSION_BUS_ADDRESS ? "no private session bus" : !existsSync(DRIVER) && !process.env.CI ? "WebKitWebDriver missing" : false;

const P = "/api/v1/app/desktop";
const EMAIL = "ada@example.com";
const PASSWORD = "correct horse battery";
const USABLE = { plan: { id: 1, name: "Basic", price_types: [1] }, reset_day: 1, is_available: true, is_traffic_depleted: false, is_expired: false, is_suspend: false, u: 0, d: 0, quota_bytes: 1073741824, temp_quota_bytes: 0 };
// Rounds of "Sync Now" while the download runs.
const SYNC_ROUNDS = Number(process.env.TAMRIX_SYNC_ROUNDS || 60);

// An origin whose body trickles: 64 KiB every 20 ms, at most 2 GiB, until
// the client goes; the download lasts as long as the test needs it.
async function trickleOrigin() {
  const chunk = Buffer.alloc(64 * 1024, 0x5a);
  const server = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "application/octet-stream" });
    let sent = 0;
    const t = setInterval(() => {
      if (sent >= 2 * 1024 ** 3 || res.destroyed) return clearInterval(t), res.end();
      sent += chunk.length;
      res.write(chunk);
    }, 20);
    res.on("close", () => clearInterval(t));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/big.bin`, close: () => server.close() };
}

// The program under sh with core dumps unlimited, in dir (the kernel's
// core pattern here is relative, so the core lands there).
function startWithCores(args, env, exe, dir) {
  const app = startApp(["-c", 'ulimit -c unlimited; cd "$0" && exec "$@"', dir, exe, ...args], env, "/bin/sh");
  return app;
}

function coreReport(dir) {
  const pattern = (() => {
    try {
      return readFileSync("/proc/sys/kernel/core_pattern", "utf8").trim();
    } catch {
      return "?";
    }
  })();
  const cores = readdirSync(dir).filter((f) => /^core/.test(f)).map((f) => path.join(dir, f));
  return cores.length ? `core dump kept: ${cores.join(", ")} (program ${BIN})` : `no core file in ${dir} (kernel core_pattern: ${pattern})`;
}

test("the application's own window: https boot, sign-in, connect, traffic, Sync Now while downloading, sign-out", { skip, timeout: 600000 }, async (t) => {
  const x = await startXvfb();
  const home = makeHome();
  // Kept on failure: the program's folder with its core.
  const work = mkdtempSync(path.join(tmpdir(), "tamrix-window-"));
  const runDir = path.join(work, "run");
  mkdirSync(runDir);
  const provider = await startProvider(mkdtempSync(path.join(work, "provider-")));
  const origin = await trickleOrigin();
  const { exe, bin } = layout(home, ENGINE);
  let app, driver, s, curl;
  let failed = true;
  try {
    await provider.control("/users", { [EMAIL]: PASSWORD });
    await provider.control("/config", {
      user_subscribe: USABLE,
      subscribe_yaml: "mode: rule\nmixed-port: 0\ndns: {enable: false}\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,DIRECT\n",
      // The https origin alone: the page calls the service there itself.
      endpoints: `${provider.info.main}/\n`,
      cors: ["*"],
      guest: { website_url: "https://panel.invalid", device_limit: 5, node_count: 12, region_count: 4 },
    });
    const inspector = await freePort();
    const mixed = await freePort();
    const descriptor = path.join(home.root, "bridge.json");
    const env = {
      ...appEnv(home, x.display),
      PATH: `${bin}:${process.env.PATH}`,
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      VELTRANE_PANEL_URL: provider.info.main,
      VELTRANE_PANEL_ENDPOINTS_URL: `${provider.info.main}/urls.txt`,
      SSL_CERT_FILE: provider.info.ca,
      VELTRANE_TAKEOVER: "dry-run",
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      // Cores stay on under the sanitizers; SIGILL is left to the kernel.
      ASAN_OPTIONS: "detect_leaks=0:disable_coredump=0:handle_sigill=0:handle_abort=0",
    };
    app = startWithCores([`--test-bridge=${descriptor}`], env, exe, runDir);
    await waitForBridge(descriptor);
    driver = await startDriver(await freePort(), `127.0.0.1:${inspector}`);
    s = await newSession(driver);
    const alive = () => {
      if (app.exit) throw new Error(`the application died (${JSON.stringify(app.exit)}); ${coreReport(runDir)}`);
    };
    const shot = async (name) => writeFileSync(shotPath(name), await s.screenshot().catch(() => Buffer.alloc(0)));
    const settings = () => readJson(path.join(home.dataDir, "settings.json"));
    // Each step only after the ones before it passed.
    let broken = null;
    const step = (name, fn) =>
      t.test(name, { skip: broken ? `after: ${broken}` : false }, async () => {
        try {
          await fn();
        } catch (e) {
          broken = name;
          // A driver call that failed because the program died: say so,
          // once its exit has been seen.
          if (!app.exit) await Promise.race([app.exited, new Promise((r) => setTimeout(r, 5000).unref())]);
          if (app.exit) throw new Error(`the application died (${JSON.stringify(app.exit)}) during "${name}" (${e.message}); ${coreReport(runDir)}`);
          throw e;
        }
      });

    await step("boots against the https service to the sign-in form", async () => {
      // The boot gate reaches the service from the page: with the web view
      // trusting otherwise than the application it loops on "Connecting".
      const email = await waitFor("the sign-in form", async () => {
        alive();
        return s.find('input[autocomplete="email"]');
      }, 90000).catch(async (e) => {
        await shot("window-boot-failure.png");
        const where = await s.exec("return location.href + ' ' + document.readyState;").catch((x) => String(x));
        throw new Error(`${e.message}; the window (${where}) shows: ${(await s.textOf("body")).slice(0, 400)}`);
      });
      assert.ok(email);
      const guest = (await provider.log()).filter((e) => e.server === "main" && e.path === `${P}/comm/config`);
      assert.ok(guest.length >= 1, "the guest configuration came from the https origin");
    });

    await step("signs in from the form", async () => {
      // The engine on the test's own port (the default is shared).
      await waitFor("the seeded sections", () => settings()?.kelvan && settings()?.dns);
      await s.invoke("config_save_section", { name: "kelvan", value: { ...settings().kelvan, mixedPort: String(mixed) } });
      await s.invoke("config_save_section", { name: "dns", value: { ...settings().dns, enable: false } });
      await s.type(await s.find('input[autocomplete="email"]'), EMAIL);
      await s.type(await s.find('input[type="password"]'), PASSWORD);
      await s.click(await s.find("button.auth-submit"));
      await s.waitFind("the shell", ".app-main", undefined, 60000);
      const [login] = (await provider.log()).filter((e) => e.server === "main" && e.method === "POST" && e.path === `${P}/auth/login`);
      assert.equal(JSON.parse(login.body).email, EMAIL);
      await shot("window-signed-in.png");
    });

    await step("connects and shows a real download's traffic", async () => {
      await waitFor("the engine running", async () => (await s.invoke("kernel_status")).state === "running", 90000);
      // Clicked once the sign-in screen's closing overlay has left it (as a
      // user's click would land).
      const orb = await s.waitFind("the dashboard's orb", ".db-orb");
      await waitFor("the orb to take a click", async () => {
        try {
          await s.click(orb);
          return true;
        } catch (e) {
          if (/click intercepted/.test(e.message)) return false;
          throw e;
        }
      }, 60000);
      await waitFor("protected", async () => (await s.textOf(".db-phase")) === "PROTECTED", 30000);
      curl = spawn("/usr/bin/curl", ["-s", "-o", "/dev/null", "--max-time", "500", "-x", `socks5h://127.0.0.1:${mixed}`, origin.url]);
      await waitFor("DOWN above 0", async () => {
        alive();
        const down = await s.textOf('[data-testid="db-down"]');
        return down !== "—" && down !== "" && !/^0 B\/s$/.test(down);
      }, 60000);
      await shot("window-dashboard-traffic.png");
    });

    await step(`Sync Now ${SYNC_ROUNDS} times while the download runs`, async () => {
      await s.click(await s.find('.nav-item[data-view="profiles"]'));
      const syncs = async () => (await provider.log()).filter((e) => e.server === "main" && e.path.split("?")[0] === `${P}/subscribe`).length;
      const button = await s.waitFind("Sync Now", "button", "Sync Now");
      const before = await syncs();
      for (let i = 0; i < SYNC_ROUNDS; i++) {
        alive();
        assert.equal(curl.exitCode, null, "the download still runs");
        await s.click(button).catch((e) => {
          alive();
          throw e;
        });
        // Busy, then enabled again once the sync has answered.
        await waitFor(`sync round ${i + 1}`, async () => {
          alive();
          return s.enabled(button);
        }, 60000);
      }
      alive();
      const after = await syncs();
      assert.ok(after - before >= SYNC_ROUNDS, `${after - before} subscription downloads for ${SYNC_ROUNDS} syncs`);
    });

    await step("signs out back to the form", async () => {
      curl.kill("SIGTERM");
      await s.click(await s.find(".sign-out"));
      await s.click(await s.waitFind("the confirmation", ".confirm .btn-primary"));
      await s.waitFind("the sign-in form", 'input[autocomplete="email"]', undefined, 60000);
      await waitFor("the engine stopped", async () => (await s.invoke("kernel_status")).state !== "running", 60000);
      const out = (await provider.log()).filter((e) => e.server === "main" && e.method === "POST" && e.path === `${P}/user/logout`);
      assert.equal(out.length, 1);
      alive();
    });
    failed = broken !== null;
  } finally {
    if (failed) {
      console.error(app?.log.slice(-6000) ?? "");
      if (driver) console.error("driver:", driver.log.slice(-2000));
      if (app) console.error(coreReport(runDir), `(folder kept: ${work})`);
    }
    curl?.kill("SIGKILL");
    await s?.end();
    driver?.stop();
    if (app && app.exit === null) {
      app.child.kill("SIGKILL");
      await app.exited;
    }
    origin.close();
    x.stop();
    provider.stop();
    home.cleanup();
    if (!failed) (await import("node:fs")).rmSync(work, { recursive: true, force: true });
  }
});
