#!/usr/bin/env node
// Main-thread time of the monitoring views in headless Chromium, against
// the real application and engine over the test bridge:
//  - the logs view with the engine logging at debug level under a load of
//    short connections through the mixed port (about 1,000 lines a second),
//    compared with the dashboard under the same load;
//  - the connections view with 2,000 connections held open through it, per
//    one-second poll.
// Budgets: under 25 % of a core for the logs view, under 50 ms per
// connections poll. Needs TAMRIX_BIN and VELTRANE_CORE_BIN; exits 1 over
// budget. Each figure is the median of BENCH_ROUNDS windows (3) of
// BENCH_WINDOW_MS (10 s). Measure optimised builds (the Release application,
// whose web UI is the production build, and the Release engine: a sanitizer
// engine does not log 1,000 lines a second). BENCH_TRACE=1 prints where the
// main thread's time goes (BENCH_TRACE_DIR keeps the whole trace for
// Chromium's performance panel), BENCH_PROFILE=1 the script's self time by
// function. Signed in against the fake provider service, so it runs inside
// tests/accounts/with-keyring.sh, on the benchmark cores:
//   TAMRIX_BIN=$PWD/build-rel/app/tamrix VELTRANE_CORE_BIN=$PWD/build-rel/core/veltrane-core \
//     flock /tmp/bench.lock taskset -c 0-2 sh tests/accounts/with-keyring.sh node bench/webui/views.mjs
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import path from "node:path";
import { appEnv, call, freePort, layout, makeHome, openPage, providerPanel, readJson, startApp, startProvider, startXvfb, status, waitFor } from "../../tests/app_shell/harness.mjs";

const WEBUI = path.resolve(import.meta.dirname, "../../app/webui");
const ENGINE = process.env.VELTRANE_CORE_BIN;
const LOAD = path.join(import.meta.dirname, "load.py");
const WINDOW_MS = Number(process.env.BENCH_WINDOW_MS || 10000);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const median = (list, key) => [...list].sort((a, b) => key(a) - key(b))[Math.floor(list.length / 2)];
if (!process.env.TAMRIX_BIN || !ENGINE) {
  console.error("set TAMRIX_BIN and VELTRANE_CORE_BIN");
  process.exit(2);
}

function load(mode, amount, mixed) {
  const child = spawn("/usr/bin/python3", [LOAD, mode, String(amount), String(mixed)], { stdio: ["pipe", "pipe", "inherit"] });
  const ready = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (c) => reject(new Error(`load ${mode} ended with ${c}`)));
  });
  return { ready, stop: () => child.stdin.end() };
}

// Over a window: the page's main-thread processor time (RunTask events of
// its main thread in a trace, thread time) and wall time, the renderer
// process's processor time, and the page's own counters.
async function busy(cdp, page, ms) {
  const events = [];
  const onData = (d) => events.push(...d.value);
  cdp.on("Tracing.dataCollected", onData);
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  const counts0 = await page.evaluate(() => ({ ...window.__benchCounts }));
  const cpu0 = await rendererCpu();
  await cdp.send("Tracing.start", { categories: "disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, ms));
  await cdp.send("Tracing.end");
  const wall = (Date.now() - t0) / 1000;
  const cpu1 = await rendererCpu();
  const counts1 = await page.evaluate(() => ({ ...window.__benchCounts }));
  await done;
  cdp.off("Tracing.dataCollected", onData);
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  let tdur = 0;
  let dur = 0;
  for (const e of events) {
    if (e.ph === "X" && e.name === "RunTask" && main && e.pid === main.pid && e.tid === main.tid) {
      tdur += (e.tdur ?? e.dur) / 1e6;
      dur += e.dur / 1e6;
    }
  }
  const delta = (k) => (counts1[k] ?? 0) - (counts0[k] ?? 0);
  return { main: tdur / wall, mainTotal: tdur, mainWall: dur / wall, cpu: (cpu1 - cpu0) / wall, wall, logs: delta("log") / wall, polls: delta("poll") };
}

// Where the page's time goes: the longest kinds of main-thread events.
async function trace(cdp, ms, name) {
  const events = [];
  const onData = (d) => events.push(...d.value);
  cdp.on("Tracing.dataCollected", onData);
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  const categories = process.env.BENCH_TRACE_CATEGORIES || "devtools.timeline,disabled-by-default-devtools.timeline";
  await cdp.send("Tracing.start", { categories, transferMode: "ReportEvents" });
  await new Promise((r) => setTimeout(r, ms));
  await cdp.send("Tracing.end");
  await done;
  cdp.off("Tracing.dataCollected", onData);
  // The whole trace, for Chromium's performance panel.
  if (process.env.BENCH_TRACE_DIR) writeFileSync(path.join(process.env.BENCH_TRACE_DIR, `${name}.json`), JSON.stringify({ traceEvents: events }));
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const sums = {};
  for (const e of events) if (e.ph === "X" && main && e.tid === main.tid && e.pid === main.pid) sums[e.name] = (sums[e.name] ?? 0) + e.dur / 1000;
  for (const [k, v] of Object.entries(sums).sort((a, b) => b[1] - a[1]).slice(0, 12)) console.log(`  ${k}: ${v.toFixed(0)} ms in ${ms} ms`);
}

// Where the page's script time goes: self time by function over a window
// (the sampling profiler), the longest first.
async function profile(cdp, ms) {
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  await new Promise((r) => setTimeout(r, ms));
  const { profile: p } = await cdp.send("Profiler.stop");
  const dt = new Map();
  for (let i = 0; i < p.samples.length; i++) dt.set(p.samples[i], (dt.get(p.samples[i]) ?? 0) + (p.timeDeltas[i] ?? 0) / 1000);
  const self = {};
  for (const n of p.nodes) {
    const f = n.callFrame;
    const k = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self[k] = (self[k] ?? 0) + (dt.get(n.id) ?? 0);
  }
  for (const [k, v] of Object.entries(self).sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`  ${k}: ${v.toFixed(0)} ms in ${ms} ms`);
}

const x = await startXvfb();
const home = makeHome();
const { exe, bin } = layout(home, ENGINE);
const provider = await startProvider();
let browser, context, app, rendererCpu;
const loads = [];
let failed = false;
try {
  const mixed = await freePort();
  // What a sync of the subscription writes is the same configuration.
  const engineConfig = `mode: rule\nlog-level: debug\nmixed-port: ${mixed}\nrules:\n  - MATCH,DIRECT\n`;
  await provider.control("/config", { subscribe_yaml: engineConfig });
  const descriptor = path.join(home.root, "bridge.json");
  app = startApp([`--test-bridge=${descriptor}`], {
    ...appEnv(home, x.display),
    PATH: `${bin}:${process.env.PATH}`,
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
    ...(await providerPanel(provider, { user_subscribe: { plan: { id: 1, name: "Basic", price_types: [1] }, reset_day: 1, is_available: true, is_traffic_depleted: false, is_expired: false, is_suspend: false, u: 0, d: 0, quota_bytes: 1073741824, temp_quota_bytes: 0 } })),
    TAMRIX_LOG: "warn",
    VELTRANE_TAKEOVER: "dry-run",
  }, exe);
  const bridge = await waitFor("the test bridge", () => readJson(descriptor));
  const { chromium } = createRequire(path.join(WEBUI, "package.json"))("playwright-core");
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  context = await browser.newContext({ viewport: { width: 1180, height: 720 } });
  const bcdp = await browser.newBrowserCDPSession();
  rendererCpu = async () => (await bcdp.send("SystemInfo.getProcessInfo")).processInfo.filter((p) => p.type === "renderer").reduce((n, p) => n + p.cpuTime, 0);
  await context.addInitScript((url) => {
    window.__TAMRIX_BRIDGE__ = { url };
    localStorage.setItem("veltrane.language", "en-US");
    // Counts log events received and connection polls sent, inside the
    // page's own handler and send (no listener of its own, which would
    // cost the page a call per message).
    window.__benchCounts = { log: 0, poll: 0 };
    const proto = WebSocket.prototype;
    const onmessage = Object.getOwnPropertyDescriptor(proto, "onmessage");
    Object.defineProperty(proto, "onmessage", {
      ...onmessage,
      set(fn) {
        onmessage.set.call(this, (m) => {
          const d = m.data;
          // Replies (a snapshot of thousands of connections among them) are
          // skipped; one message may carry several events.
          if (typeof d === "string" && !d.startsWith('{"id"')) {
            for (let i = d.indexOf('"telemetry:log"'); i >= 0; i = d.indexOf('"telemetry:log"', i + 15)) window.__benchCounts.log++;
          }
          return fn(m);
        });
      },
    });
    const send = proto.send;
    proto.send = function (d) {
      if (typeof d === "string" && d.includes('"kernel_api_connections"')) window.__benchCounts.poll++;
      return send.call(this, d);
    };
  }, bridge.ws);
  const page = await openPage(context, bridge, { session: await provider.session() });
  const work = path.join(home.dataDir, "work");
  mkdirSync(work, { recursive: true });
  const settings = () => readJson(path.join(home.dataDir, "settings.json"));
  await waitFor("the seeded sections", () => settings()?.kelvan);
  await call(page, "config_save_section", { name: "dns", value: { ...settings().dns, enable: false } });
  await call(page, "config_save_section", { name: "kelvan", value: { ...settings().kelvan, mixedPort: String(mixed), logLevel: "debug" } });
  writeFileSync(path.join(work, "subscribe.yaml"), engineConfig);
  for (let i = 0; i < 6 && (await status(page)).state !== "running"; i++) {
    await call(page, "kernel_start").catch(() => {});
    await waitFor("the engine", async () => ["running", "failed"].includes((await status(page)).state), 90000);
  }
  if ((await status(page)).state !== "running") throw new Error("the engine did not start");
  // A sync of the subscription may have rewritten the configuration since:
  // the engine section is saved again (which restarts the engine) until the
  // running engine logs at debug level.
  const level = () => call(page, "kernel_api_configs").then((c) => c["log-level"], () => null);
  for (let i = 0; i < 5 && (await level()) !== "debug"; i++) {
    await call(page, "config_save_section", { name: "kelvan", value: { ...settings().kelvan, mixedPort: String(mixed), logLevel: "debug" } });
    await waitFor("the engine at debug level", async () => (await status(page)).state === "running" && (await level()) === "debug", 30000).catch(() => {});
  }
  const engineLevel = await level();
  if (engineLevel !== "debug") throw new Error(`the engine logs at ${engineLevel}, not debug`);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const nav = (v) => page.locator(`.nav-item[data-view="${v}"]`).click();
  const pct = (v) => `${(v * 100).toFixed(1)} %`;

  // Logs: the rate of short connections that gives about 1,000 lines a second.
  const rate = Number(process.env.BENCH_CONN_RATE || 600);
  await nav("logs");
  await page.locator(".lg-stream", { hasText: "STREAMING" }).waitFor({ timeout: 30000 });
  const quiet = await busy(cdp, page, WINDOW_MS);
  await page.locator(".lg-stream", { hasText: "STREAMING" }).waitFor({ timeout: 30000 });
  const churn = load("churn", rate, mixed);
  loads.push(churn);
  await churn.ready;
  await new Promise((r) => setTimeout(r, 2000));
  if (process.env.BENCH_TRACE) await trace(cdp, 3000, "logs");
  if (process.env.BENCH_PROFILE) await profile(cdp, 3000);
  // Several windows in a row; the median one counts.
  const logRounds = [];
  for (let i = 0; i < ROUNDS; i++) logRounds.push(await busy(cdp, page, WINDOW_MS));
  const logs = median(logRounds, (r) => r.main);
  await nav("dashboard");
  await new Promise((r) => setTimeout(r, 1000));
  const dash = await busy(cdp, page, WINDOW_MS);
  churn.stop();
  console.log(`engine log level ${engineLevel}; ${rate} connections/s through the mixed port`);
  const line = (name, r) => `${name}: main thread ${pct(r.main)} of a core (busy ${pct(r.mainWall)} of the time), renderer process ${pct(r.cpu)}`;
  console.log(line("logs view, no load", quiet));
  console.log(`${line("logs view under load", logs)}, ${logs.logs.toFixed(0)} lines/s received (median of ${ROUNDS} windows of ${WINDOW_MS / 1000} s: ${logRounds.map((r) => pct(r.main)).join(", ")})`);
  console.log(`${line("dashboard under the same load", dash)} (the logs view is not mounted; its stream is stopped)`);
  if (logs.main >= 0.25) failed = true;

  // Connections: 2,000 held open, one poll a second.
  const held = load("hold", 2000, mixed);
  loads.push(held);
  await held.ready;
  const t0 = Date.now();
  const n = (await call(page, "kernel_api_connections")).connections.length;
  console.log(`one snapshot of ${n} connections through the bridge: ${Date.now() - t0} ms`);
  await nav("connections");
  await page.locator(".cn-item").first().waitFor({ state: "attached", timeout: 60000 });
  await new Promise((r) => setTimeout(r, 2000));
  if (process.env.BENCH_TRACE) await trace(cdp, 3000, "connections");
  if (process.env.BENCH_PROFILE) await profile(cdp, 3000);
  const pollMs = (r) => (r.mainTotal * 1000) / Math.max(1, r.polls);
  const connRounds = [];
  for (let i = 0; i < ROUNDS; i++) connRounds.push(await busy(cdp, page, WINDOW_MS));
  const conns = median(connRounds, pollMs);
  const perPoll = pollMs(conns);
  console.log(`connections view: ${n} open, ${conns.polls} polls in ${conns.wall.toFixed(1)} s; main thread ${perPoll.toFixed(1)} ms per poll (${pct(conns.main)} of a core), renderer process ${pct(conns.cpu)} (median of ${ROUNDS} windows: ${connRounds.map((r) => pollMs(r).toFixed(1)).join(", ")} ms)`);
  if (perPoll >= 50) failed = true;
  held.stop();
  console.log(failed ? "over budget (logs under 25 % of a core, connections under 50 ms a poll)" : "within budget");
} catch (e) {
  if (app) console.error(app.log.slice(-8000));
  console.error(e);
  failed = true;
} finally {
  for (const l of loads) l.stop();
  if (app && !app.exit) app.child.kill("SIGKILL");
  await context?.close();
  await browser?.close();
  provider.stop();
  x.stop();
  home.cleanup();
}
process.exit(failed ? 1 : 0);
