// The application's real window under Xvfb: hidden and frameless at its
// size, the page from the embedded web UI invoking commands and receiving
// an event, and a second launch that brings the first window forward.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync, statSync } from "node:fs";
import path from "node:path";
import { BIN, appEnv, makeHome, run, shotPath, startApp, startXvfb, waitFor } from "./harness.mjs";

// ImageMagick's own programs, whatever else is earlier on the PATH.
const IM = (name) => (existsSync(`/usr/bin/${name}`) ? `/usr/bin/${name}` : name);

test("main window, invoke channel, event and second launch", { skip: !BIN && "TAMRIX_BIN not set" }, async () => {
  const x = await startXvfb();
  const home = makeHome();
  try {
    // A silent start at login: the page keeps the window hidden.
    mkdirSync(home.dataDir, { recursive: true });
    writeFileSync(path.join(home.dataDir, "settings.json"), JSON.stringify({ general: { silent: true } }));
    const env = appEnv(home, x.display);
    const app = startApp(["--autostart"], env);
    // The window's page starts behind the boot gate, which asks for the
    // service origin.
    await waitFor("the page to load and invoke", () => app.log.includes("cmd=launch_should_hide") && app.log.includes("cmd=resolve_panel_url"));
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
    await waitFor("the window to be shown", () => /Map State: IsViewable/.test(info()), 10000);
    // It cannot be made smaller than its minimum.
    assert.match(run("xprop", ["-id", id, "WM_NORMAL_HINTS"], env).out, /minimum size: 960 by 700/);

    // The page has painted the window colour (not the toolkit's white).
    const shot = shotPath("tamrix-window.png");
    const geo = info();
    const ox = Number(/Absolute upper-left X:\s+(\d+)/.exec(geo)[1]);
    const oy = Number(/Absolute upper-left Y:\s+(\d+)/.exec(geo)[1]);
    await waitFor("the page to paint", () => {
      run(IM("import"), ["-window", "root", shot], env);
      const px = run(IM("convert"), [shot, "-crop", `1x1+${ox + 1100}+${oy + 650}`, "-depth", "8", "txt:-"], env).out;
      return /\(11,13,18\)/.test(px.replace(/\s/g, ""));
    }, 20000);
    assert.ok(statSync(shot).size > 1000);

    // The system asks the application to end while the boot screen shows:
    // nothing is taken over and no engine runs, so nothing holds the exit
    // (the shell's quit ritual is covered over the test bridge).
    app.child.kill("SIGTERM");
    const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("timeout"), 20000).unref())]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.log.slice(-3000));
    assert.doesNotMatch(app.log, /exit: blocking app exit pending shutdown ritual/);
  } finally {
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
