// Shared pieces of the desktop application's end-to-end tests: a private
// X server, temporary user folders and the application started on them.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, linkSync, mkdtempSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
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

// Xvfb picks a free display itself and tells it on a pipe.
export async function startXvfb() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let out = "";
  x.stdio[3].on("data", (d) => (out += d));
  const display = await waitFor("Xvfb", () => (out.includes("\n") ? `:${out.trim()}` : null), 20000);
  return {
    display,
    stop: () => {
      x.kill("SIGTERM");
      for (const s of [x.stdio[2], x.stdio[3]]) s.destroy();
      x.unref();
    },
  };
}

export function makeHome() {
  const root = mkdtempSync(path.join(tmpdir(), "tamrix-e2e-"));
  for (const d of ["home", "data", "state", "run"]) mkdirSync(path.join(root, d), { mode: 0o700 });
  return {
    root,
    dataDir: path.join(root, "data", "org.tamrix.desktop"),
    cleanup: () => rmSync(root, { recursive: true, force: true }),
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
    NO_AT_BRIDGE: "1",
    LIBGL_ALWAYS_SOFTWARE: "1",
    // The web view's sandbox does not start as root in a container.
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1",
    // Leaks inside GTK are not ours to report at exit.
    ASAN_OPTIONS: "detect_leaks=0",
  };
}

// The application as a child whose log (standard error) is collected.
export function startApp(args, env, bin = BIN) {
  const child = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const app = { child, log: "", exit: null };
  child.stdout.on("data", (d) => (app.log += d));
  child.stderr.on("data", (d) => (app.log += d));
  app.exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => {
      // The web view's helper processes may hold the pipes a while longer.
      setTimeout(() => {
        child.stdout.destroy();
        child.stderr.destroy();
      }, 500).unref();
      resolve((app.exit = { code, signal }));
    }),
  );
  return app;
}

export function run(cmd, args, env) {
  const r = spawnSync(cmd, args, { env, encoding: "utf8" });
  return { code: r.status, out: (r.stdout || "") + (r.stderr || "") };
}

export function readJson(file) {
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

// Where screenshots are kept for a person to look at.
export function shotPath(name) {
  const dir = process.env.TAMRIX_SHOT_DIR || tmpdir();
  mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

export const freePort = () =>
  new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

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

// The web UI over the test bridge, once its shell and test hooks are up.
export async function openPage(context, bridge) {
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(bridge.url);
  await page.locator(".app-main").waitFor();
  await page.waitForFunction(() => !!window.__TAMRIX_TEST__);
  return page;
}

export const call = (page, cmd, args) => page.evaluate(([c, a]) => window.__TAMRIX_TEST__.invoke(c, a), [cmd, args ?? {}]);
export const status = (page) => call(page, "kernel_status");
