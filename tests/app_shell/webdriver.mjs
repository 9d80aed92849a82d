// A small WebDriver client for the application's own window: WebKitGTK's
// driver (WebKitWebDriver) attached to the running program's inspector
// address, so the page is driven inside the WebKitGTK view the program
// ships, not in another browser.
import { spawn } from "node:child_process";
import { waitFor } from "./harness.mjs";

export const DRIVER = "/usr/bin/WebKitWebDriver";
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// The driver on port, attached to the program's inspector at target
// ("127.0.0.1:port", the program's WEBKIT_INSPECTOR_SERVER).
export async function startDriver(port, target) {
  const child = spawn(DRIVER, [`--port=${port}`, `--target=${target}`], { stdio: ["ignore", "pipe", "pipe"] });
  const d = { child, log: "", url: `http://127.0.0.1:${port}` };
  child.stdout.on("data", (b) => (d.log += b));
  child.stderr.on("data", (b) => (d.log += b));
  await waitFor("the WebDriver service", async () => {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited (${child.exitCode}): ${d.log}`);
    try {
      return (await fetch(`${d.url}/status`)).ok;
    } catch {
      return false;
    }
  }, 30000);
  d.stop = () => {
    child.kill("SIGTERM");
    child.stdout.destroy();
    child.stderr.destroy();
  };
  return d;
}

async function send(base, method, p, body) {
  const r = await fetch(base + p, { method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
  const j = await r.json().catch(() => ({ value: { error: `HTTP ${r.status}`, message: "no JSON answer" } }));
  if (!r.ok || (j.value && j.value.error)) {
    const e = new Error(`WebDriver ${method} ${p}: ${j.value?.error}: ${j.value?.message}`);
    e.code = j.value?.error;
    throw e;
  }
  return j.value;
}

// A session on the program's one window. Its element calls take CSS
// selectors; `text` narrows to the elements whose text contains it.
export async function newSession(driver) {
  // The program starts its automation session once the driver asks; on a
  // loaded machine the inspector may not answer the very first request.
  let value;
  await waitFor("a WebDriver session", async () => {
    try {
      value = await send(driver.url, "POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": {} } } });
      return true;
    } catch (e) {
      if (/session not created/.test(e.message) || e.code === undefined) return false;
      throw e;
    }
  }, 60000);
  const base = `${driver.url}/session/${value.sessionId}`;
  const s = {
    id: value.sessionId,
    call: (method, p, body) => send(base, method, p, body),
    // The page's own script; async ones call their last argument.
    exec: (script, args = []) => send(base, "POST", "/execute/sync", { script, args }),
    execAsync: (script, args = []) => send(base, "POST", "/execute/async", { script, args }),
    async find(css, text) {
      const all = await send(base, "POST", "/elements", { using: "css selector", value: css });
      for (const el of all) {
        const id = el[ELEMENT];
        if (text === undefined) return id;
        const t = await send(base, "GET", `/element/${id}/text`).catch(() => "");
        if (t.includes(text)) return id;
      }
      return null;
    },
    // A page that re-renders while the driver collects the matches makes
    // the lookup fail with a stale element: it is looked up again.
    async waitFind(what, css, text, ms = 30000) {
      const look = () =>
        s.find(css, text).catch((e) => {
          if (/stale element/i.test(e.message)) return null;
          throw e;
        });
      return waitFor(what, look, ms);
    },
    click: (id) => send(base, "POST", `/element/${id}/click`, {}),
    type: (id, text) => send(base, "POST", `/element/${id}/value`, { text }),
    text: (id) => send(base, "GET", `/element/${id}/text`),
    enabled: (id) => send(base, "GET", `/element/${id}/enabled`),
    // The text of the first element matching css, "" when there is none.
    textOf: (css) => send(base, "POST", "/execute/sync", { script: "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", args: [css] }),
    // The application's own command through the window's invoke channel.
    invoke: (cmd, args = {}) =>
      send(base, "POST", "/execute/async", {
        script: "const done = arguments[2]; window.__TAMRIX_IPC__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && (e.message || e)) }));",
        args: [cmd, args],
      }).then((r) => {
        if (!r.ok) throw new Error(`${cmd}: ${r.e}`);
        return r.v;
      }),
    screenshot: async () => Buffer.from(await send(base, "GET", "/screenshot"), "base64"),
    end: () => send(base, "DELETE", "").catch(() => {}),
  };
  await send(base, "POST", "/timeouts", { script: 60000 });
  return s;
}
