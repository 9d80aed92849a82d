// The application's real window under Xvfb: hidden and frameless at its
// size, the page from the embedded web UI invoking commands and receiving
// an event, and a second launch that brings the first window forward.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, call, launch, makeHome, openPage, providerPanel, readJson, run, shotPath, startApp, startProvider, startXvfb, waitFor, waitForBridge } from "./harness.mjs";

// ImageMagick's own programs, whatever else is earlier on the PATH.
const IM = (name) => (existsSync(`/usr/bin/${name}`) ? `/usr/bin/${name}` : name);
const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync("/usr/bin/chromium");
const skip = !BIN ? "TAMRIX_BIN not set" : !process.env.DBUS_SESSION_BUS_ADDRESS ? "no private session bus" : !haveDeps && !process.env.CI ? "playwright-core or chromium missing" : false;

// Signed in (inside tests/accounts/with-keyring.sh): a first run stores the
// session through the application's own command over the test bridge, so
// the window's page opens on the shell, where the quit question lives.
async function storeSession(home, env, provider) {
  const descriptor = path.join(home.root, "bridge-first.json");
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const first = startApp([`--test-bridge=${descriptor}`], env);
  let context;
  try {
    const bridge = await waitForBridge(descriptor);
    context = await launch(profile, WEBUI);
    await context.addInitScript((url) => (window.__TAMRIX_BRIDGE__ = { url }), bridge.ws);
    const page = await openPage(context, bridge, { shell: false });
    await call(page, "session_set", { session: await provider.session() });
    await call(page, "app_quit").catch(() => {});
    assert.deepEqual(await Promise.race([first.exited, new Promise((r) => setTimeout(() => r("timeout"), 30000).unref())]), { code: 0, signal: null });
  } finally {
    if (!first.exit) first.child.kill("SIGKILL");
    await context?.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

test("main window, invoke channel, event and second launch", { skip }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  const provider = await startProvider();
  let app;
  try {
    // A silent start at login: the page keeps the window hidden.
    mkdirSync(home.dataDir, { recursive: true });
    writeFileSync(path.join(home.dataDir, "settings.json"), JSON.stringify({ general: { silent: true } }));
    const env = { ...appEnv(home, x.display), DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS, ...(await providerPanel(provider)) };
    await storeSession(home, env, provider);
    // The test bridge lets the service be the fake provider's plain origin.
    app = startApp(["--autostart", `--test-bridge=${path.join(home.root, "bridge.json")}`], env);
    // The window's page starts behind the boot gate, which asks for the
    // service origin, and opens on the shell.
    await waitFor("the page to load and invoke", () => app.log.includes("cmd=launch_should_hide") && app.log.includes("cmd=resolve_panel_url") && app.log.includes("cmd=takeover_get_mode"), 60000);
    // The top-level window titled exactly "TAMRIX" (the toolkit's own
    // leader window is named after the program).
    const id = await waitFor("the main window", () =>
      run("xdotool", ["search", "--name", "TAMRIX"], env)
        .out.trim()
        .split("\n")
        .filter(Boolean)
        .find((w) => /WM_NAME\(\w+\) = "TAMRIX"/.test(run("xprop", ["-id", w, "WM_NAME"], env).out)),
    );
    const info = () => run("xwininfo", ["-id", id], env).out;
    assert.match(info(), /Map State: IsUnMapped/, "the window opens hidden");
    assert.match(info(), /Width: 1180/);
    assert.match(info(), /Height: 720/);
    // No frame: the window asks for no decorations.
    assert.match(run("xprop", ["-id", id], env).out, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0, 0x0, 0x0/);

    // A second launch hands over, ends with 0 and brings the window forward.
    const second = startApp([], env);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    await waitFor("the window to be shown", () => /Map State: IsViewable/.test(info()), 60000);
    // It cannot be made smaller than its minimum.
    assert.match(run("xprop", ["-id", id, "WM_NORMAL_HINTS"], env).out, /minimum size: 960 by 700/);

    // The page has painted the window colour (not the toolkit's white).
    const shot = shotPath("tamrix-window.png");
    const geo = info();
    const ox = Number(/Absolute upper-left X:\s+(\d+)/.exec(geo)[1]);
    const oy = Number(/Absolute upper-left Y:\s+(\d+)/.exec(geo)[1]);
    await waitFor("the page to paint", () => {
      run(IM("import"), ["-window", "root", shot], env);
      const px = run(IM("convert"), [shot, "-crop", `1x1+${ox + 1172}+${oy + 650}`, "-depth", "8", "txt:-"], env).out;
      return /\(11,13,18\)/.test(px.replace(/\s/g, ""));
    }, 20000);
    assert.ok(statSync(shot).size > 1000);

    // Two quick closes from the desktop ask one question: after Escape the
    // shell is uncovered again (a second question would cover it), and the
    // next close asks again. The dialog's backdrop darkens the shell.
    const corner = () => {
      run(IM("import"), ["-window", "root", shot], env);
      return run(IM("convert"), [shot, "-crop", `1x1+${ox + 1172}+${oy + 650}`, "-depth", "8", "txt:-"], env).out.replace(/\s/g, "");
    };
    const shellShows = () => /\(11,13,18\)/.test(corner());
    const close = (times) => {
      const r = run("/usr/bin/python3", [path.join(import.meta.dirname, "close_window.py"), id, String(times)], env);
      assert.equal(r.code, 0, `close_window.py: ${r.out}`);
    };
    // Without a window manager the keyboard goes to the window under the pointer.
    run("xdotool", ["mousemove", "--window", id, "590", "360"], env);
    // A close request the window never saw (the log tells: "window close
    // requested") is sent again, and said so, rather than failing the test.
    const closeUntilAsked = async (times, what) => {
      close(times);
      for (let i = 1; ; i++) {
        try {
          return await waitFor(what, () => !shellShows(), 15000);
        } catch (e) {
          if (i === 4) throw e;
          const seen = (app.log.match(/window close requested[^\n]*/g) || []).join("; ");
          console.error(`# ${what}: nothing on the screen 15 s after the close request (log: ${seen || "no close request"}); closing again`);
          close(1);
        }
      }
    };
    await closeUntilAsked(2, "the quit question");
    run(IM("import"), ["-window", "root", shotPath("tamrix-window-quit.png")], env);
    run("xdotool", ["key", "Escape"], env);
    await waitFor("the question to be cancelled", shellShows, 60000);
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(shellShows(), "a second quit question followed the first");
    await closeUntilAsked(1, "the quit question again");
    run("xdotool", ["key", "Escape"], env);
    await waitFor("the second question to be cancelled", shellShows, 60000);
    assert.match(info(), /Map State: IsViewable/, "a cancelled close keeps the window");

    // The system asks the application to end: the page armed the exit
    // guard, so the request is held and handed to the page as an event;
    // the page asks, and its quit (app_quit) ends the process with 0. The
    // question takes the focus itself: the keyboard reaches its Quit button.
    app.child.kill("SIGTERM");
    await waitFor("the exit to be held", () => app.log.includes("cmd=kernel_status") && /exit: blocking app exit/.test(app.log), 60000);
    run("xdotool", ["mousemove", "--window", id, "590", "360"], env);
    // The keys go to the question once it is on the screen.
    await waitFor("the quit question on exit", () => !shellShows(), 60000);
    run("xdotool", ["key", "Tab", "Tab", "space"], env);
    const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("timeout"), 60000).unref())]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.log.slice(-3000));
    assert.match(app.log, /exit: blocking app exit pending shutdown ritual/);
    assert.match(app.log, /cmd=app_quit/);
  } catch (e) {
    if (app) console.error(`# failed: ${e?.stack ?? e}\n${app.tail()}`);
    throw e;
  } finally {
    if (app && !app.exit) app.child.kill("SIGKILL");
    provider.stop();
    x.stop();
    home.cleanup();
  }
});

test("a set-up step the application cannot run without ends start-up", { skip: !BIN && "TAMRIX_BIN not set" }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  try {
    // The application-data folder would lie below a plain file.
    const blocked = path.join(home.root, "blocked");
    writeFileSync(blocked, "");
    const env = { ...appEnv(home, x.display), XDG_DATA_HOME: blocked };
    const app = startApp([], env);
    const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("timeout"), 20000).unref())]);
    assert.deepEqual(exit, { code: 1, signal: null });
    assert.match(app.log, /init_dirs failed; aborting startup/);
    assert.ok(
      app.log.includes(`Failed to setup app: create_dir_all failed at ${blocked}/org.tamrix.desktop: Not a directory (os error 20)`),
      app.log.slice(-2000),
    );
  } finally {
    x.stop();
    home.cleanup();
  }
});
