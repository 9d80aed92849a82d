// Self-update against the real application: a release manifest and an
// artefact signed with the minisign CLI on a loopback server, the sidebar
// card 8 s after the shell, the changelog, the download with its progress,
// and the install that replaces the program's files and restarts it; a
// tampered artefact and a signed artefact that does not unpack.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, unlinkSync, writeFileSync, appendFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { BIN, appEnv, launch, layout, makeHome, openPage, providerPanel, readJson, shotPath, startApp, startGuestService, startProvider, startXvfb, waitFor, waitForBridge } from "./harness.mjs";

const WEBUI = process.env.TAMRIX_WEBUI || path.resolve(import.meta.dirname, "../../app/webui");
const ENGINE = process.env.VELTRANE_CORE_BIN;
const haveDeps = existsSync(path.join(WEBUI, "node_modules", "playwright-core")) && existsSync("/usr/bin/chromium") && existsSync("/usr/bin/minisign");
// Run inside tests/accounts/with-keyring.sh: the shell shows signed in.
const skip = !BIN || !ENGINE ? "TAMRIX_BIN or VELTRANE_CORE_BIN not set" : !process.env.DBUS_SESSION_BUS_ADDRESS ? "no private session bus" : !haveDeps && !process.env.CI ? "playwright-core, chromium or minisign missing" : false;

const NOTES = "### Features\n- **tray**: connect from the menu\n- faster start\n### Bug Fixes\n- the card closes\n### Chores\n";
const sha = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

// A key pair, and an artefact signed with it (tampered afterwards when asked).
function release(dir, contents, { tamper = false } = {}) {
  mkdirSync(dir, { recursive: true });
  const pub = path.join(dir, "key.pub"), sec = path.join(dir, "key.sec");
  if (!existsSync(pub)) execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", sec], { stdio: "ignore" });
  const artefact = path.join(dir, "artefact.tar");
  writeFileSync(artefact, contents);
  execFileSync("minisign", ["-S", "-s", sec, "-m", artefact, "-x", `${artefact}.minisig`, "-t", "e2e"], { stdio: "ignore" });
  if (tamper) appendFileSync(artefact, "tampered");
  return {
    artefact: readFileSync(artefact),
    signature: readFileSync(`${artefact}.minisig`).toString("base64"),
    pubkey: readFileSync(pub).toString("base64"),
  };
}

// The program and the engine as an update: the program gains a marker (so
// its hash differs and it still runs), the engine becomes a plain copy.
function programArtefact(root) {
  const stage = path.join(root, "stage");
  mkdirSync(stage);
  copyFileSync(BIN, path.join(stage, "tamrix"));
  appendFileSync(path.join(stage, "tamrix"), "\nTAMRIX-UPDATE-E2E\n");
  copyFileSync(ENGINE, path.join(stage, "veltrane-core"));
  const tar = path.join(root, "update.tar");
  execFileSync("tar", ["-C", stage, "-cf", tar, "tamrix", "veltrane-core"]);
  return { bytes: readFileSync(tar), program: sha(path.join(stage, "tamrix")), engine: sha(path.join(stage, "veltrane-core")) };
}

// The processes running the program at exe (the restarted one is not our child).
function pidsOf(exe) {
  const out = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (readlinkSync(`/proc/${d}/exe`).replace(/ \(deleted\)$/, "") === exe) out.push(Number(d));
    } catch {}
  }
  return out;
}

async function withApp(contents, opts, body) {
  const x = await startXvfb();
  const home = makeHome();
  const profile = mkdtempSync(path.join(tmpdir(), "tamrix-chromium-"));
  const { exe, bin } = layout(home, ENGINE);
  const rel = release(path.join(home.root, "release"), contents, opts);
  const svc = await startGuestService();
  const provider = await startProvider();
  svc.files["/latest.json"] = JSON.stringify({
    version: "99.0.0",
    notes: NOTES,
    pub_date: "2026-12-01T00:00:00Z",
    platforms: { "linux-x86_64": { url: `${svc.url}/artefact.tar`, signature: rel.signature } },
  });
  svc.files["/artefact.tar"] = rel.artefact;
  let context, app;
  const others = [];
  try {
    const descriptor = path.join(home.root, "bridge.json");
    const env = {
      ...appEnv(home, x.display),
      PATH: `${bin}:${process.env.PATH}`,
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      ...(await providerPanel(provider)),
      VELTRANE_UPDATER_ENDPOINT: `${svc.url}/latest.json`,
      VELTRANE_UPDATER_PUBKEY: rel.pubkey,
      VELTRANE_TAKEOVER: "dry-run",
    };
    app = startApp([`--test-bridge=${descriptor}`], env, exe);
    const bridge = await waitForBridge(descriptor);
    context = await launch(profile, WEBUI);
    await context.addInitScript((url) => {
      window.__TAMRIX_BRIDGE__ = { url };
      window.__sent = [];
      // When the card first appears, on the page's own clock (its origin is
      // the navigation, before the shell mounts and starts the first check).
      new MutationObserver((_, o) => {
        if (document.querySelector("[data-testid=update-card]")) {
          window.__cardAt = performance.now();
          o.disconnect();
        }
      }).observe(document, { subtree: true, childList: true });
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (d) {
        try {
          window.__sent.push(JSON.parse(d).cmd);
        } catch {}
        return send.call(this, d);
      };
    }, bridge.ws);
    const page = await openPage(context, bridge, { session: await provider.session() });
    await body({ page, app, home, exe, descriptor, context, others, svc });
  } finally {
    await context?.close();
    provider.stop();
    for (const pid of [...others, ...pidsOf(path.join(home.root, "app", "tamrix"))]) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    app?.child.kill("SIGKILL");
    await app?.exited;
    x.stop();
    await svc.close();
    home.cleanup();
    rmSync(profile, { recursive: true, force: true });
  }
}

const card = (page) => page.getByTestId("update-card");

async function downloadThroughCard(page) {
  await card(page).waitFor({ timeout: 30000 });
  // Measured in the page: the time the harness took to see the shell does
  // not count against the delay.
  const after = await page.evaluate(() => window.__cardAt);
  assert.ok(after >= 8000, `the card showed ${after} ms after the page opened`);
  await page.screenshot({ path: shotPath("update-card.png") });
  await card(page).getByRole("button", { name: "View" }).click();
  const dialog = page.getByRole("dialog", { name: "New version v99.0.0" });
  await dialog.waitFor();
  assert.deepEqual(await dialog.locator(".changelog-group h3").allTextContents(), ["Features", "Bug Fixes"]);
  assert.equal(await dialog.locator(".changelog-scope").textContent(), "tray");
  await page.screenshot({ path: shotPath("update-changelog.png") });
  // Every progress text the card shows on the way.
  await page.evaluate(() => {
    window.__progress = [];
    new MutationObserver(() => {
      const t = document.querySelector("[data-testid=update-progress]")?.textContent;
      if (t && window.__progress.at(-1) !== t) window.__progress.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await dialog.getByRole("button", { name: "Update Now" }).click();
}

test("an update downloads with progress, installs the program's files and the application comes back", { skip, timeout: 280000 }, async () => {
  const root = mkdtempSync(path.join(tmpdir(), "tamrix-update-"));
  try {
    const update = programArtefact(root);
    await withApp(update.bytes, {}, async ({ page, app, home, exe, descriptor, context, others, svc }) => {
      const before = { program: sha(exe), engine: sha(ENGINE) };
      await downloadThroughCard(page);
      await card(page).getByText("Download complete").waitFor({ timeout: 120000 });
      const progress = await page.evaluate(() => window.__progress);
      assert.ok(progress.some((p) => /^\d+ %$/.test(p)), JSON.stringify(progress));
      assert.equal(sha(exe), before.program, "nothing is installed before Restart app");

      unlinkSync(descriptor);
      await card(page).getByRole("button", { name: "Restart app" }).click();
      const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("timeout"), 60000).unref())]);
      assert.deepEqual(exit, { code: 0, signal: null }, app.log.slice(-3000));
      const appDir = path.join(home.root, "app");
      assert.equal(sha(path.join(appDir, "tamrix")), update.program);
      assert.equal(sha(path.join(appDir, "veltrane-core")), update.engine);
      assert.notEqual(update.program, before.program);
      assert.deepEqual(readdirSync(appDir).sort(), ["tamrix", "veltrane-core"]);

      // The restarted program serves its bridge again and shows its shell.
      const bridge = await waitFor("the restarted application's bridge", () => readJson(descriptor), 90000);
      others.push(...pidsOf(path.join(appDir, "tamrix")));
      await context.addInitScript((url) => (window.__TAMRIX_BRIDGE__ = { url }), bridge.ws);
      const again = await openPage(context, bridge);
      assert.ok(await again.locator(".app-main").isVisible());
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test("a tampered artefact fails the download and replaces nothing", { skip, timeout: 200000 }, async () => {
  await withApp(Buffer.from("not what was signed"), { tamper: true }, async ({ page, exe }) => {
    const before = sha(exe);
    await downloadThroughCard(page);
    await page.locator(".toast-error", { hasText: "Update download failed" }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator(".toast-error .toast-sub").first().textContent(), "Network interrupted or verification failed — click download to retry");
    await card(page).getByRole("button", { name: "View" }).waitFor();
    assert.equal(sha(exe), before);
  });
});

test("a signed artefact that does not unpack fails the install, starts the engine again and keeps Restart app", { skip, timeout: 200000 }, async () => {
  await withApp(Buffer.from("signed, but no tar archive at all"), {}, async ({ page, app, exe }) => {
    const before = sha(exe);
    await downloadThroughCard(page);
    await card(page).getByText("Download complete").waitFor({ timeout: 60000 });
    await card(page).getByRole("button", { name: "Restart app" }).click();
    await page.locator(".toast-error", { hasText: "Update install failed" }).waitFor({ timeout: 60000 });
    const sent = await page.evaluate(() => window.__sent);
    const stop = sent.lastIndexOf("kernel_stop");
    assert.ok(stop >= 0 && sent.indexOf("plugin:updater|install", stop) > stop && sent.indexOf("kernel_start", stop) > stop, JSON.stringify(sent.slice(-12)));
    assert.ok(!sent.includes("plugin:process|restart"));
    await card(page).getByRole("button", { name: "Restart app" }).waitFor();
    assert.equal(sha(exe), before);
    assert.equal(app.exit, null);
    assert.match(app.log, /update install failed/);
  });
});
