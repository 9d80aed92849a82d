// The rules view, the profile view and the external-resources page against
// the real application over the test bridge, with a real engine. The
// subscription (from the fake provider service) routes everything through
// a microsocks node whose connections leave from 127.0.0.3, which the web
// server for the test name refuses (the engine resolves the name before
// it dials, so the node never has to), and declares an
// HTTP rule set served by a rate-limited loopback nginx (absent until the
// test puts it there) and a file rule set; the geodata base points at the
// same nginx, which holds two of the three files. Nothing leaves loopback:
// the engine resolves origin.test from its hosts, with a loopback dnsmasq
// as its only name server. Screenshots of the three views in both
// languages are kept. Run inside tests/accounts/with-keyring.sh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, call, freePort, launch, layout, makeHome, openPage, providerPanel, readJson, shotPath, startApp, startProvider, startXvfb, status, waitFor, waitForBridge } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const ENGINE = process.env.VELTRANE_CORE_BIN;
// A MaxMind country database the engine loads (a seed of its reader's fuzz target).
const COUNTRY_MMDB = path.resolve(import.meta.dirname, "../../fuzz/corpus/mmdb/country.mmdb");
const PEERS = ["/usr/bin/microsocks", "/usr/sbin/nginx", "/usr/sbin/dnsmasq", "/usr/bin/curl"];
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

const NODE = "🇯🇵 Tokyo SOCKS";
// Rule sets in the payload form, which the application counts.
const payload = (lines) => `payload:\n${lines.map((l) => `  - '${l}'\n`).join("")}`;
const REMOTE_RULES = payload(Array.from({ length: 5000 }, (_, i) => `DOMAIN-SUFFIX,remote-${i}.example`));
const LOCAL_RULES = payload(Array.from({ length: 40 }, (_, i) => `DOMAIN,local-${i}.example`));

function daemon(cmd, args) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"] });
  const d = { child, log: "" };
  child.stdout.on("data", (b) => (d.log += b));
  child.stderr.on("data", (b) => (d.log += b));
  d.stop = () => child.exitCode === null && child.kill("SIGTERM");
  return d;
}


function curlCode(args) {
  return new Promise((resolve) => {
    const c = spawn("/usr/bin/curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", ...args]);
    let out = "";
    c.stdout.on("data", (d) => (out += d));
    c.on("exit", () => resolve(out));
  });
}

// A GeoSite list file of exactly size bytes: the "cn" list the engine checks
// a GeoSite file by, filled with domains (protocol buffers: list.entry 1,
// site.country_code 1, site.domain 2, domain.value 2).
function geoSite(size) {
  const varint = (n) => {
    const b = [];
    for (; n > 127; n >>>= 7) b.push((n & 127) | 128);
    b.push(n);
    return Buffer.from(b);
  };
  const field = (no, bytes) => Buffer.concat([varint((no << 3) | 2), varint(bytes.length), bytes]);
  const domain = (v) => field(2, field(2, Buffer.from(v)));
  const file = (domains) => field(1, Buffer.concat([field(1, Buffer.from("cn")), ...domains]));
  const domains = [];
  while (file(domains).length < size - 300) domains.push(domain(`d${domains.length}.example.cn`));
  for (let n = 1; n < 300; n++) {
    const f = file([...domains, domain(`${"x".repeat(n)}.example.cn`)]);
    if (f.length === size) return f;
  }
  throw new Error(`no GeoSite file of ${size} bytes`);
}

// The node, a web server for the test name, the rule-set and geodata
// files the engine loads (slowed so that progress shows), a name server
// that knows nothing.
async function startPeers(dir) {
  const ports = { socks: await freePort(), web: await freePort(), files: await freePort(), dns: await freePort() };
  const www = path.join(dir, "www");
  mkdirSync(path.join(www, "rules"), { recursive: true });
  mkdirSync(path.join(www, "geo"), { recursive: true });
  writeFileSync(path.join(www, "index.html"), "origin\n");
  writeFileSync(path.join(www, "geo", "geoip.orbisdb"), readFileSync(COUNTRY_MMDB));
  writeFileSync(path.join(www, "geo", "geosite.dat"), geoSite(64 * 1024));
  const tmp = (n) => path.join(dir, n);
  writeFileSync(
    tmp("nginx.conf"),
    `user root;\nworker_processes 1;\npid ${tmp("nginx.pid")};\nerror_log ${tmp("nginx-error.log")};\nevents {}\nhttp {\n  access_log ${tmp("nginx-access.log")};\n` +
      `  client_body_temp_path ${tmp("t1")}; proxy_temp_path ${tmp("t2")}; fastcgi_temp_path ${tmp("t3")}; uwsgi_temp_path ${tmp("t4")}; scgi_temp_path ${tmp("t5")};\n` +
      `  server { listen 127.0.0.2:${ports.web}; root ${www}; deny 127.0.0.3; }\n` +
      `  server { listen 127.0.0.1:${ports.files}; root ${www}; limit_rate 48k; }\n}\n`,
  );
  const peers = [
    daemon("/usr/bin/microsocks", ["-i", "127.0.0.1", "-p", String(ports.socks), "-b", "127.0.0.3"]),
    daemon("/usr/sbin/nginx", ["-c", tmp("nginx.conf"), "-g", "daemon off;"]),
    daemon("/usr/sbin/dnsmasq", ["-k", "-C", "/dev/null", "-u", "root", `--port=${ports.dns}`, "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file="]),
  ];
  await waitFor("the web server", async () => (await curlCode([`http://127.0.0.2:${ports.web}/`])) === "200", 15000);
  return {
    ports,
    www,
    stop: () => peers.forEach((p) => p.stop()),
    logs: () => peers.map((p) => p.log).join("\n"),
  };
}

function subscription(p) {
  return [
    `mixed-port: 7890`,
    `mode: rule`,
    `log-level: info`,
    `proxies:`,
    `  - {name: "${NODE}", type: socks5, server: 127.0.0.1, port: ${p.socks}, udp: false}`,
    `proxy-groups:`,
    `  - {name: Main, type: select, proxies: ["${NODE}"]}`,
    `rule-providers:`,
    `  remote: {type: http, behavior: classical, url: "http://127.0.0.1:${p.files}/rules/remote.list", path: ./ruleset/remote.list, interval: 86400}`,
    `  local: {type: file, behavior: classical, path: ./ruleset/local.list}`,
    `rules:`,
    `  - DOMAIN-SUFFIX,blocked.example,REJECT`,
    `  - RULE-SET,remote,DIRECT`,
    `  - RULE-SET,local,REJECT`,
    `  - MATCH,Main`,
    ``,
  ].join("\n");
}

test("rules, profile and external resources against the real application and engine", { skip, timeout: 600000 }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const work = mkdtempSync(path.join(tmpdir(), "tamrix-rules-"));
  const provider = await startProvider(mkdtempSync(path.join(work, "provider-")));
  const peers = await startPeers(work);
  const { exe, bin } = layout(home, ENGINE);
  let context, app;
  try {
    const mixed = await freePort();
    const Q = 1073741824;
    const expiresAt = Math.floor(Date.now() / 1000 + 10.5 * 86400);
    await provider.control("/config", {
      subscribe_yaml: subscription(peers.ports),
      user_subscribe: {
        plan: { id: 3, name: "Pro Monthly", price_types: [1, 3] },
        reset_day: 4,
        is_available: true,
        is_traffic_depleted: false,
        is_expired: false,
        is_suspend: false,
        expired_at: expiresAt,
        u: 0,
        d: Math.round(0.4567 * Q),
        quota_bytes: Q,
        temp_quota_bytes: 0,
      },
    });
    const descriptor = path.join(home.root, "bridge.json");
    const env = {
      ...appEnv(home, x.display),
      PATH: `${bin}:${process.env.PATH}`,
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      ...(await providerPanel(provider)),
      VELTRANE_TAKEOVER: "dry-run",
      VELTRANE_GEO_BASE_URL: `http://127.0.0.1:${peers.ports.files}/geo`,
    };
    app = startApp([`--test-bridge=${descriptor}`], env, exe);
    const bridge = await waitForBridge(descriptor);
    context = await launch(profile, WEBUI);
    await context.addInitScript((url) => {
      window.__TAMRIX_BRIDGE__ = { url };
      if (!localStorage.getItem("veltrane.language")) localStorage.setItem("veltrane.language", "en-US");
    }, bridge.ws);
    const page = await openPage(context, bridge, { shell: false });
    const settingsFile = path.join(home.dataDir, "settings.json");
    const settings = () => readJson(settingsFile);
    await waitFor("the seeded sections", () => settings()?.kelvan && settings()?.dns);

    // The file rule set in the work directory, before the engine reads it.
    const paths = await call(page, "app_paths");
    mkdirSync(path.join(paths.work_dir, "ruleset"), { recursive: true });
    writeFileSync(path.join(paths.work_dir, "ruleset", "local.list"), LOCAL_RULES);

    const ns = [`udp://127.0.0.1:${peers.ports.dns}`];
    await call(page, "config_save_section", {
      name: "dns",
      value: { ...settings().dns, enable: true, enhanced: "normal", useHosts: true, hosts: [{ domain: "origin.test", value: "127.0.0.2" }], defaultNs: ns, proxyNs: ns, nameserver: ns, directNameserver: [], fallback: [] },
    });
    await call(page, "config_save_section", { name: "kelvan", value: { ...settings().kelvan, mixedPort: String(mixed), logLevel: "info" } });
    await call(page, "session_set", { session: await provider.control("/sessions", { access_ttl: 7200, refresh_ttl: 86400 }) });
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
    const nav = (view) => page.locator(`.nav-item[data-view="${view}"]`).click();
    const toast = (title) => page.locator(".toast", { has: page.locator(".toast-message", { hasText: title }) });
    const origin = `http://origin.test:${peers.ports.web}/`;
    const viaEngine = () => curlCode(["-x", `socks5h://127.0.0.1:${mixed}`, origin]);

    // Rules. Through the node the test name is refused. The engine listens
    // before its proxies and rules are loaded, and the start-up syncs apply
    // the configuration again: until then a request may get no answer.
    let code = "";
    await waitFor("the node's refusal", async () => (code = await viaEngine()) === "403", 60000).catch(() => {});
    assert.equal(code, "403");
    await nav("rules");
    await page.locator('[data-view-body="rules"]').waitFor();
    await page.getByRole("button", { name: "Add Rule" }).click();
    const composer = page.locator("[data-composer]");
    await composer.getByRole("textbox").fill("origin.test");
    await composer.getByRole("button", { name: "Action" }).click();
    await composer.getByRole("option", { name: "DIRECT", exact: true }).click();
    await composer.getByRole("button", { name: "Add", exact: true }).click();
    const pending = page.getByRole("region", { name: "Unapplied changes" });
    await pending.waitFor();
    await page.screenshot({ path: shotPath("rules-pending.png") });
    await pending.getByRole("button", { name: "Apply" }).click();
    await pending.waitFor({ state: "detached", timeout: 30000 });
    const stored = readJson(settingsFile).customRules;
    const rule = stored.rules.find((r) => r.value === "origin.test");
    assert.deepEqual([rule.ruleType, rule.target, rule.enabled], ["DOMAIN-SUFFIX", "DIRECT", true]);
    assert.ok(rule.id && !rule.id.startsWith("tmp-"), rule.id);
    await waitFor("origin.test reached directly", async () => (await viaEngine()) === "200", 60000);

    // A subscription line switched off and on leaves nothing pending.
    await page.locator('[data-source="subscription"]').click();
    const line = page.locator('[data-line="DOMAIN-SUFFIX,blocked.example,REJECT"]');
    await line.getByRole("switch").click();
    await pending.waitFor();
    await line.getByRole("switch").click();
    await pending.waitFor({ state: "detached" });

    // The HTTP rule set has no copy yet; once it is served, "Download now"
    // shows progress and then its rules.
    await page.locator('[data-source="remote"]').click();
    await page.getByText("Rule set not downloaded").waitFor();
    writeFileSync(path.join(peers.www, "rules", "remote.list"), REMOTE_RULES);
    await page.getByRole("button", { name: "Download now" }).click();
    await page.locator("[data-progress]").waitFor({ timeout: 15000 });
    await page.screenshot({ path: shotPath("rules-downloading.png") });
    await toast("remote downloaded").waitFor({ timeout: 60000 });
    await page.locator('[data-panel="ruleset"] .rl-row', { hasText: "remote-0.example" }).waitFor({ timeout: 15000 }).catch(async (e) => {
      console.error(await page.locator('[data-panel="ruleset"]').innerText(), JSON.stringify(await call(page, "resources_read_provider", { name: "remote", query: "", limit: 3 }).catch((x) => String(x))));
      throw e;
    });

    // One search over every source.
    await page.getByPlaceholder("Search domain / type / target — across all sources").fill("example");
    await waitFor("the approximate counter", async () => /^≈ \d+ \/ \d+$/.test(await page.locator("[data-counter]").textContent()), 15000);
    const [shown, total] = (await page.locator("[data-counter]").textContent()).slice(2).split(" / ").map(Number);
    // 5,000 remote + 40 local + the blocked.example line, of 5,000 + 40 + 4 + 1.
    await waitFor("every source counted", async () => (await page.locator("[data-counter]").textContent()) === "≈ 5041 / 5045", 15000).catch(() => {
      throw new Error(`counter ${shown} / ${total}`);
    });
    await page.locator('[data-source="local"] .rl-pill', { hasText: "40" }).waitFor();
    await page.getByPlaceholder("Search domain / type / target — across all sources").fill("");

    // Profile.
    const subscribeHits = async () => (await provider.control("/log")).filter((e) => e.path === "/api/v1/app/desktop/subscribe").length;
    await nav("profiles");
    await page.locator('[data-view-body="profiles"] [data-state="ready"]').waitFor({ timeout: 30000 });
    await page.getByText("Pro Monthly").waitFor();
    await page.getByText("11 d").waitFor();
    assert.equal(await page.locator("[data-percent]").textContent(), "45.6%");
    await page.locator("[data-pill]", { hasText: "Synced" }).waitFor({ timeout: 30000 });
    const before = await subscribeHits();
    await page.getByRole("button", { name: /Sync Now/ }).click();
    await toast("Subscription synced").waitFor({ timeout: 60000 });
    assert.ok((await subscribeHits()) > before, "the service served the subscription again");
    await page.getByRole("radiogroup", { name: "Auto-sync interval" }).getByRole("radio", { name: "Daily" }).click();
    await waitFor("the interval in the settings file", () => readJson(settingsFile)?.sync?.interval === "daily", 15000);
    await page.getByRole("radio", { name: "Daily", checked: true }).waitFor();
    // Developer mode: the diff of the merge, from the raw to the disk copy.
    for (let i = 0; i < 7; i++) await page.locator(".brand-version").click();
    await page.getByRole("tab", { name: "Diff" }).click();
    const diff = page.locator("[data-diff]");
    await diff.waitFor({ timeout: 30000 });
    assert.match(await diff.locator(".pf-yaml-head").textContent(), /raw config → disk config\+[1-9]\d*\s+-\d+/);
    await diff.locator(".pf-d-add", { hasText: String(mixed) }).first().waitFor();
    await page.screenshot({ path: shotPath("profile-diff.png") });
    await page.getByRole("tab", { name: "Metadata" }).click();

    // External resources, the settings view's section, on a layer of its own.
    await page.waitForFunction(() => !!window.__TAMRIX_VIEWS_TEST__);
    await page.evaluate(() => window.__TAMRIX_VIEWS_TEST__.mountResourcesPage());
    const res = page.locator(".test-resources-page");
    const geoRow = (n) => res.locator(`[data-geo="${n}"]`);
    await geoRow("geoip.orbisdb").waitFor();
    await res.getByRole("button", { name: "Update all Geo" }).click();
    const failed = res.page().locator(".test-resources-page .toast, .toast").filter({ has: page.locator(".toast-message", { hasText: "1 update failed" }) }).first();
    await failed.waitFor({ timeout: 60000 });
    const detail = await failed.locator(".toast-sub").textContent();
    assert.equal(detail.split("\n").length, 1, detail);
    assert.match(detail, /^ASN\.mmdb: /);
    for (const [n, size] of [["geoip.orbisdb", `${(statSync(COUNTRY_MMDB).size / 1024).toFixed(1)} KB`], ["geosite.dat", "64.0 KB"]]) {
      assert.equal(await geoRow(n).locator("[data-size]").textContent(), size);
      assert.equal(await geoRow(n).locator("[data-age]").textContent(), "just now");
    }
    assert.equal(await geoRow("ASN.mmdb").locator("[data-size]").textContent(), "—");
    const remote = res.locator('[data-ruleset="remote"]');
    await remote.getByRole("button", { name: "Update now", exact: true }).and(page.locator("button.rs-icon")).click();
    await waitFor("download progress on the row", async () => /Downloading · |\d+%/.test(await remote.textContent()), 15000);
    await page.screenshot({ path: shotPath("resources-updating.png") });
    await page.locator(".toast-message", { hasText: "remote updated" }).first().waitFor({ timeout: 60000 });
    await remote.locator('[role="button"]').first().click();
    await remote.getByPlaceholder("Search rules — substring match, case-sensitive").fill("remote-42");
    await remote.locator("[data-status]", { hasText: "111 / 5,000 matched" }).waitFor({ timeout: 15000 });
    assert.equal(await remote.locator(".rs-line").first().locator(".rl-hit").textContent(), "remote-42");
    await page.evaluate(() => window.__TAMRIX_VIEWS_TEST__.unmountResourcesPage());

    // The three views in both languages.
    for (const lang of ["en-US", "zh-CN"]) {
      await page.evaluate((l) => localStorage.setItem("veltrane.language", l), lang);
      await page.reload();
      await page.locator(".app-main").waitFor({ timeout: 60000 });
      for (const view of ["rules", "profiles"]) {
        await nav(view);
        await page.locator(`[data-view-body="${view}"]`).waitFor();
        await page.locator(view === "rules" ? '[data-source="remote"]' : '[data-card="details"]').waitFor({ timeout: 30000 });
        await new Promise((r) => setTimeout(r, 1000));
        await page.screenshot({ path: shotPath(`rules-view-${view}-${lang}.png`) });
      }
      await page.waitForFunction(() => !!window.__TAMRIX_VIEWS_TEST__);
      await page.evaluate(() => window.__TAMRIX_VIEWS_TEST__.mountResourcesPage());
      await page.locator(".test-resources-page [data-geo]").first().waitFor();
      await new Promise((r) => setTimeout(r, 500));
      await page.screenshot({ path: shotPath(`rules-view-resources-${lang}.png`) });
      await page.evaluate(() => window.__TAMRIX_VIEWS_TEST__.unmountResourcesPage());
    }
  } catch (e) {
    if (app) console.error(`# failed: ${e?.stack ?? e}\n${app.tail()}`);
    console.error(peers.logs().slice(-4000));
    throw e;
  } finally {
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
