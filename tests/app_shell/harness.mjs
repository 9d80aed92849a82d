// Shared pieces of the desktop application's end-to-end tests: a private
// X server, temporary user folders and the application started on them.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, linkSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer as createHttpServer, request as httpRequest } from "node:http";
import { createServer } from "node:net";
import { createSocket } from "node:dgram";
import { randomInt } from "node:crypto";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import path from "node:path";

export const BIN = process.env.TAMRIX_BIN;

export async function waitFor(what, fn, ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Xvfb picks a free display itself and tells it on a pipe. It never resets:
// a server whose last client leaves drops the clients still connecting (an
// application that restarts itself, a web view starting as another ends).
export async function startXvfb() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let out = "";
  x.stdio[3].on("data", (d) => (out += d));
  // Read, so that the server never blocks on a full pipe; its end is kept.
  let errors = "";
  x.stdio[2].on("data", (d) => (errors = (errors + d).slice(-4000)));
  const display = await waitFor("Xvfb", () => (out.includes("\n") ? `:${out.trim()}` : null), 20000);
  return {
    display,
    errors: () => errors,
    stop: () => {
      x.kill("SIGTERM");
      for (const s of [x.stdio[2], x.stdio[3]]) s.destroy();
      x.unref();
    },
  };
}

// Processes that name the folder on their command line (an engine names
// its work directory there) are killed before it goes: an engine that
// stops on its application's death still writes into it meanwhile.
function killProcessesUnder(root) {
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d) || Number(d) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${d}/cmdline`, "latin1").includes(root)) process.kill(Number(d), "SIGKILL");
    } catch {}
  }
}

export function makeHome() {
  const root = mkdtempSync(path.join(tmpdir(), "tamrix-e2e-"));
  for (const d of ["home", "data", "state", "run"]) mkdirSync(path.join(root, d), { mode: 0o700 });
  return {
    root,
    dataDir: path.join(root, "data", "org.tamrix.desktop"),
    cleanup: () => {
      killProcessesUnder(root);
      // A write still under way when the kill lands can refill a folder
      // being removed: the removal is tried again.
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

export function appEnv(home, display) {
  return {
    PATH: process.env.PATH,
    DISPLAY: display,
    HOME: path.join(home.root, "home"),
    XDG_DATA_HOME: path.join(home.root, "data"),
    XDG_STATE_HOME: path.join(home.root, "state"),
    XDG_RUNTIME_DIR: path.join(home.root, "run"),
    TAMRIX_LOG: "veltrane_lib=debug,info",
    VELTRANE_SENTRY_DSN: " ",
    // Update checks stay on loopback (a closed port) unless a test serves one.
    VELTRANE_UPDATER_ENDPOINT: "http://127.0.0.1:9/latest.json",
    NO_AT_BRIDGE: "1",
    LIBGL_ALWAYS_SOFTWARE: "1",
    // The web view's sandbox does not start as root in a container.
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1",
    // Leaks inside GTK are not ours to report at exit.
    ASAN_OPTIONS: "detect_leaks=0",
  };
}

// Every application a test started: when a test of the file failed, the end
// of each log it did not print itself goes last in the output.
const started = [];
process.on("exit", () => {
  if (!process.exitCode) return;
  for (const a of started) {
    if (!a.reported) console.error(`# log of tamrix ${a.args.join(" ")} (pid ${a.child.pid}, exit ${JSON.stringify(a.exit)}):\n${a.tail(6000)}`);
  }
});

// The application as a child whose log (standard error) is collected.
export function startApp(args, env, bin = BIN) {
  const child = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const app = { child, args, log: "", exit: null, reported: false };
  started.push(app);
  child.stdout.on("data", (d) => (app.log += d));
  child.stderr.on("data", (d) => (app.log += d));
  app.exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => {
      // The web view's helper processes, or the instance a restart
      // started, may hold the pipes a while longer: they stay open (a
      // closed pipe would end such a writer with SIGPIPE) and keep
      // collecting, without holding this process up.
      child.stdout.unref();
      child.stderr.unref();
      resolve((app.exit = { code, signal }));
    }),
  );
  // The log's end without the polling noise, and the engine's own log, for a
  // failure report.
  app.tail = (n = 30000) => {
    app.reported = true;
    const quiet = /invoke cmd=(kernel_status|plugin:event\|(un)?listen|kernel_traffic|kernel_memory)\s*$/;
    const lines = app.log.split("\n").filter((l) => !quiet.test(l.replace(/\x1b\[[0-9;]*m/g, "")));
    return lines.join("\n").slice(-n);
  };
  return app;
}

export function run(cmd, args, env) {
  const r = spawnSync(cmd, args, { env, encoding: "utf8" });
  return { code: r.status, out: (r.stdout || "") + (r.stderr || "") };
}

export function readJson(file) {
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

// The application writes its test bridge's descriptor once the bridge
// serves; on a loaded machine its start (GTK, the web view, the
// sanitizers) can take most of a minute.
export const waitForBridge = (descriptor) => waitFor("the test bridge", () => readJson(descriptor), 120000);

// Where screenshots are kept for a person to look at.
export function shotPath(name) {
  const dir = process.env.TAMRIX_SHOT_DIR || tmpdir();
  mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

// A port below the ephemeral range, free for TCP and UDP, never handed out
// twice by this process: an ephemeral one can be taken by any outgoing
// connection before the program that was given it binds it.
const givenPorts = new Set();
const ephemeralStart = (() => {
  try {
    return Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
})();
const bindable = (port, udp) =>
  new Promise((resolve) => {
    if (udp) {
      const s = createSocket("udp4");
      s.once("error", () => resolve(false));
      s.bind(port, "127.0.0.1", () => s.close(() => resolve(true)));
      return;
    }
    const s = createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
// The claim the C++ tests' FreePort makes too: a lock on the port's file in
// a directory every test program shares, so that a port this process was
// given is not drawn by another test before the program here binds it. The
// lock is held by a flock child that ends when this process does (its
// input is a pipe from here). Without flock or the directory, the bind
// checks alone decide.
const claimDir = "/tmp/veltrane-test-ports";
const claim = (port) =>
  new Promise((resolve) => {
    try {
      mkdirSync(claimDir, { mode: 0o1777 });
      chmodSync(claimDir, 0o1777);
    } catch {}
    let child;
    try {
      child = spawn("flock", ["-n", "-E", "75", path.join(claimDir, String(port)), "sh", "-c", "echo held; read _"], { stdio: ["pipe", "pipe", "ignore"] });
    } catch {
      resolve(true);
      return;
    }
    child.once("error", () => resolve(true));
    child.once("exit", (code) => resolve(code !== 75));
    child.stdout.once("data", () => {
      child.removeAllListeners("exit");
      child.unref();
      child.stdin.unref?.();
      child.stdout.unref?.();
      resolve(true);
    });
  });
export async function freePort() {
  const low = 10000;
  const span = Math.max(ephemeralStart - low, 1000);
  for (let i = 0; i < 1000; i++) {
    const port = low + randomInt(span);
    if (givenPorts.has(port)) continue;
    if (!(await bindable(port, false)) || !(await bindable(port, true))) continue;
    if (!(await claim(port))) continue;
    givenPorts.add(port);
    return port;
  }
  throw new Error("no free port below " + ephemeralStart);
}

// The program linked into a folder of its own with the engine beside it,
// and an opener that always fails.
export function layout(home, engine) {
  const dir = path.join(home.root, "app");
  const bin = path.join(home.root, "bin");
  mkdirSync(dir);
  mkdirSync(bin);
  const exe = path.join(dir, "tamrix");
  try {
    linkSync(BIN, exe);
  } catch {
    copyFileSync(BIN, exe);
    chmodSync(exe, 0o755);
  }
  symlinkSync(engine, path.join(dir, "veltrane-core"));
  writeFileSync(path.join(bin, "xdg-open"), "#!/bin/sh\nexit 3\n", { mode: 0o755 });
  return { exe, bin };
}

// Headless Chromium from Debian, driven by the web UI's playwright-core.
export async function launch(profile, webui, extraArgs = []) {
  const { chromium } = createRequire(path.join(webui, "package.json"))("playwright-core");
  return chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1180, height: 720 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...extraArgs],
  });
}

// The guest configuration route of the provider's service on loopback
// HTTP, answering any origin (the page's and the main window's scheme). It
// can be taken down and brought back; it also serves the files it is
// given (release manifests and artefacts), names itself in an endpoints
// list (`/urls.txt`, with `/health-up`) and hands every other request to
// `upstream` when given (the fake provider service). Unref'd: it never
// keeps a test process alive.
export async function startGuestService({ config = { node_count: 3, region_count: 2 }, files = {}, upstream } = {}) {
  const svc = { up: true, log: [], files, config };
  const server = createHttpServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    svc.log.push({ method: req.method, path: url.pathname, at: Date.now() });
    const cors = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*, authorization" };
    if (!svc.up) return req.socket.destroy();
    if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
    if (url.pathname === "/api/v1/app/desktop/comm/config") {
      return res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify({ code: 0, message: "ok", data: svc.config }));
    }
    if (url.pathname === "/health-up") return res.writeHead(200, cors).end();
    if (url.pathname === "/urls.txt") return res.writeHead(200, { ...cors, "Content-Type": "text/plain" }).end(`${svc.url}\n`);
    const file = svc.files[url.pathname];
    if (file !== undefined) {
      const body = typeof file === "function" ? file() : file;
      return res.writeHead(200, { ...cors, "Content-Length": Buffer.byteLength(body) }).end(body);
    }
    if (!upstream) return res.writeHead(404, cors).end();
    const target = new URL(req.url, upstream);
    const out = httpRequest(target, { method: req.method, headers: { ...req.headers, host: target.host } }, (up) => {
      res.writeHead(up.statusCode, { ...up.headers, ...cors });
      up.pipe(res);
    });
    out.on("error", () => res.destroy());
    req.pipe(out);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  server.unref();
  svc.url = `http://127.0.0.1:${server.address().port}`;
  svc.requests = (p) => svc.log.filter((e) => e.path === p);
  svc.close = () => new Promise((resolve) => server.close(resolve));
  return svc;
}

// The fake provider service (tests/provider_service); it serves until
// stopped. Its run directory is the given one (kept), else one of its own.
const PROVIDER = path.resolve(import.meta.dirname, "../provider_service/provider_service.py");
export async function startProvider(given) {
  const dir = given ?? mkdtempSync(path.join(tmpdir(), "tamrix-provider-"));
  const child = spawn("/usr/bin/python3", [PROVIDER, dir], { stdio: ["pipe", "pipe", "inherit"] });
  // Its first line once it serves; it makes its certificates first, which
  // takes a while on a loaded machine.
  const [line] = await Promise.race([
    new Promise((resolve) => createInterface({ input: child.stdout }).once("line", (l) => resolve([l]))),
    new Promise((_, reject) => child.once("exit", (code) => reject(new Error(`provider service exited (${code}) before serving`)))),
    new Promise((_, reject) => setTimeout(() => reject(new Error("provider service did not start")), 120000).unref()),
  ]);
  const info = JSON.parse(line);
  const control = async (p, body) => (await fetch(info.control + p, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) })).json();
  return {
    info,
    control,
    session: () => control("/sessions", { access_ttl: 7200, refresh_ttl: 86400 }),
    log: () => control("/log"),
    stop: () => {
      child.stdin.end();
      if (!given) rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The provider's plain origin as the only service endpoint the application
// knows (the test bridge allows plain-http loopback candidates), answering
// any page origin: the environment for the application.
export async function providerPanel(provider, config = {}) {
  const origin = provider.info.mainplain;
  await provider.control("/config", { endpoints: `${origin}\n`, cors: ["*"], ...config });
  return { VELTRANE_PANEL_URL: origin, VELTRANE_PANEL_ENDPOINTS_URL: `${origin}/urls.txt` };
}

// The web UI over the test bridge, once its test hooks are up and (unless
// `shell` is false) its shell shows. With `session` the page first stores
// it through the application and reloads, so the gates open signed in.
export async function openPage(context, bridge, { shell = true, session } = {}) {
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(bridge.url);
  await page.waitForFunction(() => !!window.__TAMRIX_TEST__, null, { timeout: 60000 });
  if (session) {
    await call(page, "session_set", { session });
    await page.reload();
    await page.waitForFunction(() => !!window.__TAMRIX_TEST__, null, { timeout: 60000 });
  }
  if (shell) await page.locator(".app-main").waitFor({ timeout: 60000 });
  return page;
}

export const call = (page, cmd, args) => page.evaluate(([c, a]) => window.__TAMRIX_TEST__.invoke(c, a), [cmd, args ?? {}]);
export const status = (page) => call(page, "kernel_status");
