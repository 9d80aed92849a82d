// The monitoring views against the real application over the test bridge,
// with a real engine whose subscription (from the fake provider service)
// names loopback nodes: SOCKS5 on microsocks, HTTP on tinyproxy and one on
// a closed port, in a select main group with a url-test member. Traffic is
// curl through the engine's mixed port to a rate-limited nginx on
// 127.0.0.2, by address through the nodes or as origin.test directly.
// Screenshots of every view in both languages and themes are kept.
// Run inside tests/accounts/with-keyring.sh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, call, freePort, launch, layout, makeHome, openPage, providerPanel, readJson, shotPath, startApp, startProvider, startXvfb, status, waitFor, waitForBridge } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const ENGINE = process.env.VELTRANE_CORE_BIN;
const PEERS = ["/usr/bin/microsocks", "/usr/bin/tinyproxy", "/usr/sbin/nginx", "/usr/sbin/dnsmasq", "/usr/bin/curl"];
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync("/usr/bin/chromium");
const skip = !BIN || !ENGINE
  ? "TAMRIX_BIN or VELTRANE_CORE_BIN not set"
  : !process.env.DBUS_SESSION_BUS_ADDRESS
    ? "no private session bus"
    : !haveDeps && !process.env.CI
      ? "playwright-core or chromium missing"
      : PEERS.find((p) => !existsSync(p))
        ? `${PEERS.find((p) => !existsSync(p))} missing`
        : false;

const SOCKS = "🇯🇵 Tokyo SOCKS";
const HTTP = "🇺🇸 US HTTP";
const DEAD = "🇸🇬 SG dead";

function daemon(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  const d = { child, log: "" };
  child.stdout.on("data", (b) => (d.log += b));
  child.stderr.on("data", (b) => (d.log += b));
  d.stop = () => {
    if (child.exitCode === null) child.kill("SIGTERM");
  };
  return d;
}


// The loopback peers: two proxies, a web server with a 204 page, a name
// server that knows nothing.
async function startPeers(dir) {
  const ports = { socks: await freePort(), http: await freePort(), dead: await freePort(), web: await freePort(), delay: await freePort(), dns: await freePort() };
  mkdirSync(path.join(dir, "www"));
  writeFileSync(path.join(dir, "www", "small.bin"), Buffer.alloc(3 * 1024 * 1024, 7));
  writeFileSync(path.join(dir, "www", "big.bin"), Buffer.alloc(96 * 1024 * 1024, 9));
  const tpLog = path.join(dir, "tinyproxy.log");
  writeFileSync(
    path.join(dir, "tinyproxy.conf"),
    `Port ${ports.http}\nListen 127.0.0.1\nTimeout 120\nLogFile "${tpLog}"\nLogLevel Connect\nMaxClients 100\nAllow 127.0.0.1\nUser root\nGroup root\n`,
  );
  const tmp = (n) => path.join(dir, n);
  writeFileSync(
    path.join(dir, "nginx.conf"),
    `user root;\nworker_processes 1;\npid ${tmp("nginx.pid")};\nerror_log ${tmp("nginx-error.log")};\nevents {}\nhttp {\n  access_log ${tmp("nginx-access.log")};\n` +
      `  client_body_temp_path ${tmp("t1")}; proxy_temp_path ${tmp("t2")}; fastcgi_temp_path ${tmp("t3")}; uwsgi_temp_path ${tmp("t4")}; scgi_temp_path ${tmp("t5")};\n` +
      `  server { listen 127.0.0.2:${ports.web}; root ${tmp("www")}; limit_rate 1m; }\n` +
      `  server { listen 127.0.0.1:${ports.delay}; location / { return 204; } }\n}\n`,
  );
  const peers = [
    daemon("/usr/bin/microsocks", ["-i", "127.0.0.1", "-p", String(ports.socks)]),
    daemon("/usr/bin/tinyproxy", ["-d", "-c", path.join(dir, "tinyproxy.conf")]),
    daemon("/usr/sbin/nginx", ["-c", path.join(dir, "nginx.conf"), "-g", "daemon off;"]),
    daemon("/usr/sbin/dnsmasq", ["-k", "-C", "/dev/null", "-u", "root", `--port=${ports.dns}`, "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file="]),
  ];
  const probe = () => new Promise((r) => {
    const c = spawn("/usr/bin/curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", `http://127.0.0.1:${ports.delay}/`]);
    let out = "";
    c.stdout.on("data", (d) => (out += d));
    c.on("exit", () => r(out === "204"));
  });
  await waitFor("the web server", probe, 15000);
  return { ports, tpLog, stop: () => peers.forEach((p) => p.stop()), logs: () => peers.map((p) => p.log).join("\n") };
}

function subscription(p) {
  return [
    `mixed-port: 7890`,
    `mode: rule`,
    `log-level: info`,
    `proxies:`,
    `  - {name: "${SOCKS}", type: socks5, server: 127.0.0.1, port: ${p.socks}, udp: false}`,
    `  - {name: "${HTTP}", type: http, server: 127.0.0.1, port: ${p.http}}`,
    `  - {name: "${DEAD}", type: socks5, server: 127.0.0.1, port: ${p.dead}}`,
    `proxy-groups:`,
    `  - {name: Main, type: select, proxies: ["${SOCKS}", "${HTTP}", "${DEAD}", Auto]}`,
    `  - {name: Auto, type: url-test, proxies: ["${SOCKS}", "${HTTP}", "${DEAD}"], url: "http://127.0.0.1:${p.delay}/", interval: 600}`,
    `rules:`,
    `  - DOMAIN,origin.test,DIRECT`,
    `  - MATCH,Main`,
    ``,
  ].join("\n");
}

// One curl through the engine's mixed port; resolves with its exit code.
function download(mixed, url, extra = []) {
  const child = spawn("/usr/bin/curl", ["-s", "-o", "/dev/null", "--max-time", "300", "-x", `socks5h://127.0.0.1:${mixed}`, ...extra, url]);
  return { child, done: new Promise((r) => child.on("exit", (code) => r(code))) };
}

test("the monitoring views against the real application and engine", { skip, timeout: 600000 }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const work = mkdtempSync(path.join(tmpdir(), "tamrix-views-"));
  const provider = await startProvider(mkdtempSync(path.join(work, "provider-")));
  const peers = await startPeers(work);
  const { exe, bin } = layout(home, ENGINE);
  const curls = [];
  let context, app;
  try {
    const mixed = await freePort();
    const web = `http://127.0.0.2:${peers.ports.web}`;
    // A usable subscription opens the views' subscription gate.
    await provider.control("/config", {
      subscribe_yaml: subscription(peers.ports),
      user_subscribe: { plan: { id: 1, name: "Basic", price_types: [1] }, reset_day: 1, is_available: true, is_traffic_depleted: false, is_expired: false, is_suspend: false, u: 0, d: 0, quota_bytes: 1073741824, temp_quota_bytes: 0 },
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
    // Signed in only once nothing leaves loopback; the shell then shows.
    const page = await openPage(context, bridge, { shell: false });
    const settings = () => readJson(path.join(home.dataDir, "settings.json"));
    await waitFor("the seeded sections", () => settings()?.kelvan && settings()?.dns);

    // Nothing leaves loopback: the engine's resolver knows the test name
    // from its hosts and asks only the local name server.
    const ns = [`udp://127.0.0.1:${peers.ports.dns}`];
    await call(page, "config_save_section", {
      name: "dns",
      value: { ...settings().dns, enable: true, enhanced: "normal", useHosts: true, hosts: [{ domain: "origin.test", value: "127.0.0.2" }], defaultNs: ns, proxyNs: ns, nameserver: ns, directNameserver: [], fallback: [] },
    });
    const kelvan = (change) => call(page, "config_save_section", { name: "kelvan", value: { ...settings().kelvan, mixedPort: String(mixed), delayUrl: `http://127.0.0.1:${peers.ports.delay}/`, delayTimeout: "2000", logLevel: "info", ...change } });
    await kelvan({});
    await call(page, "session_set", { session: await provider.control("/sessions", { access_ttl: 7200, refresh_ttl: 86400 }) });
    await page.reload();
    await page.locator(".app-main").waitFor({ timeout: 60000 });
    await page.waitForFunction(() => !!window.__TAMRIX_TEST__);
    const snap = await call(page, "config_bootstrap");
    assert.ok(JSON.stringify(snap).includes('"has_yaml":true'), JSON.stringify(snap));
    const ensureRunning = async () => {
      for (let i = 0; i < 6 && (await status(page)).state !== "running"; i++) {
        await call(page, "kernel_start").catch(() => {});
        await waitFor("the engine to settle", async () => ["running", "failed"].includes((await status(page)).state), 90000);
      }
      assert.equal((await status(page)).state, "running");
    };
    await ensureRunning();
    // The engine runs with the resolver saved above: the main window's own
    // seeding, however late, only fills in what a section lacks.
    const merged = String(await call(page, "config_get_yaml"));
    assert.ok(merged.includes(`udp://127.0.0.1:${peers.ports.dns}`), merged.slice(0, 3000));
    const nav = (view) => page.locator(`.nav-item[data-view="${view}"]`).click();
    const toast = (title, sub) => page.locator(".toast", { has: page.locator(".toast-message", { hasText: title }) }).filter({ has: page.locator(".toast-sub", { hasText: sub }) });

    // Nodes.
    await nav("proxies");
    const cards = page.locator(".px-node");
    await waitFor("three node cards", async () => (await cards.count()) === 3, 30000).catch(async (e) => {
      console.error(JSON.stringify(await call(page, "kernel_api_proxies_flat").catch((x) => x)), String(await call(page, "config_get_yaml").catch((x) => x)).slice(0, 3000));
      throw e;
    });
    const names = async () => (await cards.evaluateAll((els) => els.map((e) => e.getAttribute("data-node"))));
    assert.deepEqual(await names(), [SOCKS, HTTP, DEAD]);
    await page.getByRole("button", { name: "Test All" }).click();
    await toast("Test complete", "2 nodes responded").waitFor({ timeout: 60000 });
    await waitFor("the dead node's timeout", async () => (await page.locator(`[data-node="${DEAD}"] .px-latency`).textContent()) === "Timeout", 15000);
    await page.locator('[data-menu="sort"]').click();
    await page.getByRole("option", { name: /Latency/ }).click();
    const sorted = await names();
    assert.equal(sorted[2], DEAD, sorted.join(","));
    assert.deepEqual(sorted.slice(0, 2).sort(), [SOCKS, HTTP].sort());
    await page.screenshot({ path: shotPath("views-nodes-tested.png") });

    // Picking the tinyproxy node sends the next request through it.
    await page.locator(`[data-node="${HTTP}"]`).click();
    await waitFor("the HTTP node selected", async () => (await page.locator(".px-node.selected").getAttribute("data-node")) === HTTP, 15000);
    const tpBefore = existsSync(peers.tpLog) ? readFileSync(peers.tpLog, "utf8").length : 0;
    assert.equal(await download(mixed, `${web}/small.bin?via=tinyproxy`).done, 0);
    const tpLog = readFileSync(peers.tpLog, "utf8").slice(tpBefore);
    assert.match(tpLog, /127\.0\.0\.2/, tpLog);

    // The automatic card hands the choice to the url-test group; its pick
    // carries the bolt.
    await page.getByTestId("auto-card").click();
    await waitFor("the automatic group active", async () => (await page.getByTestId("auto-card").getAttribute("class")).includes("active"), 15000);
    const auto = await call(page, "kernel_api_proxies_flat");
    assert.equal(auto.activeAuto, "Auto");
    await waitFor("the bolt on the pick", async () => (await page.locator(`.px-node .px-marker`, { hasText: "⚡" }).count()) === 1, 15000);
    assert.ok([SOCKS, HTTP].includes(auto.current), auto.current);
    await page.screenshot({ path: shotPath("views-nodes-auto.png") });

    // Dashboard: connect, traffic, route mode.
    await nav("dashboard");
    await page.getByRole("button", { name: "Connect", exact: true }).and(page.locator(".db-orb")).click();
    await page.locator(".db-orb", { hasText: "PROTECTED" }).waitFor({ timeout: 30000 });
    await page.getByText("Simulated").waitFor();
    await page.locator(".db-pill.live", { hasText: /^Connected · 00:00:\d\d$/ }).waitFor();
    const big = download(mixed, `${web}/big.bin?dash`);
    curls.push(big);
    await waitFor("DOWN above 0", async () => {
      const t = await page.getByTestId("db-down").textContent();
      return t !== "—" && !/^0 B\/s$/.test(t);
    }, 30000);
    await waitFor("a rising chart", async () => {
      const d = await page.getByTestId("db-dl-line").getAttribute("d");
      return d.split(/[MQT ]+/).filter(Boolean).map(Number).some((v, i) => i % 2 === 1 && v < 160);
    }, 30000);
    await page.screenshot({ path: shotPath("views-dashboard-traffic.png") });
    await page.locator(".db-mode-btn").click();
    await page.getByRole("menuitemradio", { name: /Global Proxy/ }).click();
    await waitFor("mode global in the engine", async () => (await call(page, "kernel_api_configs")).mode === "global", 15000);
    await page.locator(".db-mode-btn").click();
    await page.getByRole("menuitemradio", { name: /Smart Split/ }).click();
    await waitFor("mode rule in the engine", async () => (await call(page, "kernel_api_configs")).mode === "rule", 15000);
    big.child.kill("SIGTERM");

    // Connections.
    await nav("connections");
    const d1 = download(mixed, `${web}/small.bin?conn1`);
    curls.push(d1);
    const row = page.locator(".cn-item", { hasText: "127.0.0.2" }).first();
    await row.waitFor({ timeout: 15000 });
    assert.match(await row.locator(".cn-chain").textContent(), /^Main›Auto›/);
    assert.match(await row.locator(".cn-rule").textContent(), /^Match/);
    await waitFor("a download rate", async () => /↓ [1-9]/.test((await row.locator(".cn-rate").textContent().catch(() => "")) ?? ""), 15000);
    await page.screenshot({ path: shotPath("views-connections-active.png") });
    assert.equal(await d1.done, 0);
    await page.getByRole("tab", { name: /Closed/ }).click();
    await page.locator(".cn-item", { hasText: "127.0.0.2" }).first().waitFor({ timeout: 15000 });
    await page.getByRole("tab", { name: /Active/ }).click();

    // Closing one ends its curl.
    const d2 = download(mixed, `${web}/big.bin?conn2`);
    curls.push(d2);
    const row2 = page.locator(".cn-item", { hasText: "127.0.0.2" }).first();
    await row2.waitFor({ timeout: 15000 });
    await row2.getByRole("button", { name: "Close connection" }).click();
    assert.notEqual(await d2.done, 0);

    // Close all with a search that matches one of two downloads.
    const byIp = download(mixed, `${web}/big.bin?ip`);
    const byName = download(mixed, `http://origin.test:${peers.ports.web}/big.bin?name`);
    curls.push(byIp, byName);
    await page.locator(".cn-item", { hasText: "origin.test" }).waitFor({ timeout: 15000 });
    await page.locator(".cn-item", { hasText: "127.0.0.2" }).waitFor({ timeout: 15000 });
    const direct = page.locator(".cn-item", { hasText: "origin.test" });
    assert.equal(await direct.locator(".cn-chain").textContent(), "DIRECT");
    await page.getByPlaceholder("Search by host / process / rule / proxy…").fill("origin.test");
    await page.getByRole("button", { name: /Close all/ }).click();
    const dialog = page.getByRole("alertdialog");
    assert.match(await dialog.textContent(), /This will drop 1 active connection —/);
    await page.screenshot({ path: shotPath("views-connections-close-all.png") });
    await dialog.getByRole("button", { name: "Close all" }).click();
    assert.notEqual(await byName.done, 0);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(byIp.child.exitCode, null, "the other download still runs");
    await page.getByPlaceholder("Search by host / process / rule / proxy…").fill("");
    await page.locator(".cn-item", { hasText: "127.0.0.2" }).first().click();
    await page.getByTestId("conn-drawer").waitFor();
    await page.screenshot({ path: shotPath("views-connections-drawer.png") });
    await page.getByTestId("conn-drawer").getByRole("button", { name: "Close panel" }).first().click();
    byIp.child.kill("SIGTERM");

    // Logs.
    await nav("logs");
    await page.locator(".lg-stream", { hasText: "STREAMING" }).waitFor({ timeout: 15000 });
    // Found as a reader finds it, by the search: only the rows that fill the
    // list are drawn, and other traffic may have pushed it down by then.
    const logSearch = page.getByPlaceholder("Search message / type");
    await logSearch.fill("127.0.0.2");
    // A line logged while the application reconnects its log stream (a
    // loaded engine can take the stream's 3 s set-up time) is not sent
    // again: download again until a line arrives.
    const connLine = page.locator('.lg-row[data-type="CONN"]', { hasText: "127.0.0.2" }).first();
    await waitFor("a CONN line of a download", async () => {
      assert.equal(await download(mixed, `${web}/small.bin?logs`, ["--limit-rate", "20m"]).done, 0);
      return connLine.waitFor({ timeout: 10000 }).then(() => true, () => false);
    }, 90000);
    await logSearch.fill("");
    await page.screenshot({ path: shotPath("views-logs-streaming.png") });
    await kelvan({ logLevel: "silent" });
    await page.locator(".lg-stream", { hasText: "SILENT" }).waitFor({ timeout: 90000 });
    await ensureRunning();
    await kelvan({ logLevel: "info" });
    await page.locator(".lg-stream", { hasText: "STREAMING" }).waitFor({ timeout: 90000 });
    await ensureRunning();
    await call(page, "kernel_stop");
    await page.locator(".lg-stream", { hasText: "OFFLINE" }).waitFor({ timeout: 30000 });
    const entries = await page.locator(".lg-row").count();
    assert.ok(entries > 0);
    await page.getByRole("button", { name: /Clear/ }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Clear" }).click();
    await page.locator(".toast", { hasText: "View cleared" }).locator(".toast-sub", { hasText: /^\d+ entr(y|ies)$/ }).waitFor();

    // A mode picked while the engine is stopped reaches it once it runs.
    await nav("dashboard");
    await page.locator(".db-mode-btn").click();
    await page.getByRole("menuitemradio", { name: /Global Proxy/ }).click();
    assert.equal(await page.locator(".toast-error").count(), 0);
    await ensureRunning();
    await waitFor("the deferred mode delivered", async () => (await call(page, "kernel_api_configs").catch(() => ({}))).mode === "global", 30000);
    await page.locator(".db-mode-btn").click();
    await page.getByRole("menuitemradio", { name: /Smart Split/ }).click();
    await waitFor("mode rule again", async () => (await call(page, "kernel_api_configs")).mode === "rule", 15000);

    // Statistics through the settings card's hook.
    await page.waitForFunction(() => !!window.__TAMRIX_VIEWS_TEST__);
    await page.evaluate(() => window.__TAMRIX_VIEWS_TEST__.mountStatsCard());
    const card = page.locator(".test-stats-card");
    await card.getByTestId("stats-save").and(page.locator(":enabled")).waitFor();
    await card.getByRole("switch", { name: "Enable traffic stats" }).click();
    await card.getByRole("radiogroup", { name: "Sampling interval" }).getByRole("radio", { name: "1s", exact: true }).click();
    await card.getByRole("radiogroup", { name: "Write interval" }).getByRole("radio", { name: "5s", exact: true }).click();
    await card.getByTestId("stats-save").click();
    await waitFor("the card saved", async () => (await card.getByTestId("stats-dirty").textContent()) === "false", 15000);
    await page.locator('.nav-item[data-view="stats"]').waitFor();
    // The url-test group may finish a round and switch its pick while the
    // download runs: its exit is the pick before or after it.
    const pickedBefore = (await call(page, "kernel_api_proxies_flat")).current;
    const s1 = download(mixed, `${web}/small.bin?stats-node`);
    const s2 = download(mixed, `http://origin.test:${peers.ports.web}/small.bin?stats-direct`);
    assert.deepEqual(await Promise.all([s1.done, s2.done]), [0, 0]);
    const picked = (await call(page, "kernel_api_proxies_flat")).current;
    await new Promise((r) => setTimeout(r, 7000));
    await nav("stats");
    const dim = async (label) => {
      await page.getByRole("group", { name: "Dimension" }).getByRole("button", { name: label }).click();
      await page.locator(".st-rank, .view-empty").first().waitFor({ timeout: 15000 });
    };
    const rankKeys = () => page.locator(".st-rank").evaluateAll((els) => els.map((e) => e.getAttribute("data-key")));
    await waitFor("origin.test under Domain", async () => {
      await dim("App");
      await dim("Domain");
      return (await rankKeys()).includes("origin.test");
    }, 60000);
    assert.match(await page.locator('.st-rank[data-key="origin.test"] .st-bytes').textContent(), /\d/);
    await page.screenshot({ path: shotPath("views-stats-domain.png") });
    // The rows of the last dimension stay until the new query answers.
    await dim("Exit node");
    let exits = [];
    await waitFor(`${pickedBefore} or ${picked} under Exit node`, async () => {
      exits = await rankKeys();
      return exits.includes(picked) || exits.includes(pickedBefore);
    }, 30000).catch((e) => {
      throw new Error(`${e.message}: ${exits}`);
    });
    // The direct download's exit is DIRECT, drawn on its cyan tint.
    assert.match(await page.locator('.st-rank[data-key="DIRECT"] .st-icon').getAttribute("style"), /var\(--cyan\)/);
    // The engine names a connection's rule by its type and payload, so
    // the direct download counts under its domain rule, a pill on the
    // accent tint.
    await dim("Rule");
    const rulePill = page.locator('.st-rank[data-key="Domain,origin.test"] .st-pill');
    assert.match(await rulePill.getAttribute("style"), /var\(--accent\)/);
    assert.match(await page.locator('.st-rank[data-key="Domain,origin.test"] .st-bytes').textContent(), /\d/);
    await page.screenshot({ path: shotPath("views-stats-rule.png") });
    await card.getByRole("button", { name: "Clear stats data" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Clear" }).click();
    await waitFor("the statistics emptied", async () => {
      await dim("Domain");
      return (await page.getByText("No stats yet").count()) === 1;
    }, 30000);
    await card.getByRole("switch", { name: "Enable traffic stats" }).click();
    await card.getByTestId("stats-save").click();
    await waitFor("the stats entry hidden", async () => (await page.locator('.nav-item[data-view="stats"]').count()) === 0, 5000);
    // Back on for the screenshots.
    await card.getByRole("switch", { name: "Enable traffic stats" }).click();
    await card.getByTestId("stats-save").click();
    await page.evaluate(() => window.__TAMRIX_VIEWS_TEST__.unmountStatsCard());

    // Every view in both languages and themes, with a download running.
    const shotDl = download(mixed, `${web}/big.bin?shots`);
    curls.push(shotDl);
    for (const lang of ["en-US", "zh-CN"]) {
      for (const theme of ["dark", "light"]) {
        await page.evaluate(([l, th]) => {
          localStorage.setItem("veltrane.language", l);
          localStorage.setItem("tamrix.theme", th);
        }, [lang, theme]);
        await page.reload();
        await page.locator(".app-main").waitFor();
        for (const view of ["dashboard", "proxies", "connections", "logs", "stats"]) {
          await page.locator(`.nav-item[data-view="${view}"]`).waitFor({ timeout: 15000 });
          await nav(view);
          await page.locator(`[data-view-body="${view}"]`).waitFor();
          await new Promise((r) => setTimeout(r, 1200));
          await page.screenshot({ path: shotPath(`views-${view}-${lang}-${theme}.png`) });
        }
      }
    }
  } catch (e) {
    if (app) console.error(`# failed: ${e?.stack ?? e}\n${app.tail()}`);
    console.error(peers.logs().slice(-4000));
    for (const [i, p] of (context?.pages() ?? []).entries()) await p.screenshot({ path: shotPath(`views-failure-${i}.png`) }).catch(() => {});
    throw e;
  } finally {
    for (const c of curls) if (c.child.exitCode === null) c.child.kill("SIGKILL");
    if (app && !app.exit) app.child.kill("SIGKILL");
    await context?.close();
    provider.stop();
    peers.stop();
    x.stop();
    home.cleanup();
    rmSync(profile, { recursive: true, force: true });
    rmSync(work, { recursive: true, force: true });
  }
});
