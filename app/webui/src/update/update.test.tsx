import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../feedback/FeedbackProviders";
import i18n from "../i18n";
import { setClient } from "../ipc/transport";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { FakeClock } from "../test/fakeClock";
import { parseNotes, progressText, UpdateCard, UpdateProvider } from ".";

beforeAll(() => i18n.changeLanguage("en-US"));
beforeEach(() => vi.spyOn(console, "debug").mockImplementation(() => {}));
afterEach(() => {
  cleanup();
  setClient(null);
  vi.restoreAllMocks();
});

const UPDATE = { rid: 7, version: "0.3.0", currentVersion: "0.2.11", body: "### Features\n- **ui**: a card\n### Chores\n" };
const MiB = 1048576;

// Sends the download's events on the channel the page named, then answers.
function downloading(events: { event: string; data?: unknown }[], outcome: unknown = null) {
  return (app: () => FakeApp) => (args: { onEvent: string }) => {
    for (const e of events) app().push(args.onEvent, e);
    return outcome instanceof Error ? Promise.reject(outcome.message) : outcome;
  };
}

function mount(answers: Record<string, unknown> = {}, collapsed = false) {
  const clock = new FakeClock();
  let app!: FakeApp;
  const resolved: Record<string, unknown> = { "plugin:updater|check": UPDATE, update_self_supported: true, update_download_page: null };
  for (const [k, v] of Object.entries(answers)) resolved[k] = typeof v === "function" && k === "plugin:updater|download" ? (v as (a: () => FakeApp) => unknown)(() => app) : v;
  app = installFakeApp(resolved);
  const view = render(
    <FeedbackProviders clock={clock}>
      <UpdateProvider clock={clock}>
        <UpdateCard collapsed={collapsed} />
      </UpdateProvider>
    </FeedbackProviders>,
  );
  return { clock, app, view };
}
const card = () => document.querySelector<HTMLElement>("[data-testid=update-card]");
const click = (name: string) => act(async () => void fireEvent.click(screen.getByRole("button", { name })));
const toasts = () => [...document.querySelectorAll(".toast")].map((e) => [e.querySelector(".toast-message")?.textContent, e.querySelector(".toast-sub")?.textContent ?? ""]);

describe("release notes", () => {
  it("read groups, entries and scopes, and drop empty groups", () => {
    const body = [
      "ignored before any heading",
      "- also ignored",
      "  ### Features  ",
      "- **proxies**: test all at once",
      "  - plain entry  ",
      "#### not a heading",
      "### Bug Fixes",
      "-no space is no entry",
      "- **tray**:fixed toggle",
      "### Refactor",
      "### Docs",
      "- wording",
    ].join("\n");
    expect(parseNotes(body)).toEqual([
      { title: "Features", color: "var(--accent)", entries: [{ scope: "proxies", text: "test all at once" }, { scope: null, text: "plain entry" }] },
      { title: "Bug Fixes", color: "#ffb454", entries: [{ scope: "tray", text: "fixed toggle" }] },
      { title: "Docs", color: "var(--fg-2)", entries: [{ scope: null, text: "wording" }] },
    ]);
    expect(parseNotes(null)).toEqual([]);
  });

  it.each([
    [512, 1024, "50 %"],
    [1024, 1024, "100 %"],
    [2048, 1024, "100 %"],
    [1, 3, "33 %"],
    [0, 0, "0.0 MB"],
    [1.25 * MiB, 0, "1.3 MB"],
  ])("progress %i of %i reads %s", (d, t, text) => expect(progressText(d, t)).toBe(text));
});

describe("update provider and card", () => {
  it("checks 8 s after mount, shows the card with version and size, and the changelog", async () => {
    const { clock, app } = mount();
    await clock.advance(7999);
    expect(app.count("plugin:updater|check")).toBe(0);
    await clock.advance(1);
    expect(app.argsOf("plugin:updater|check")).toEqual([{ timeout: 15000 }]);
    expect(card()!.textContent).toContain("Update available");
    expect(card()!.textContent).toContain("TAMRIX 0.3.0");
    await click("View");
    expect(screen.getByRole("dialog", { name: "New version v0.3.0" })).toBeTruthy();
    expect(screen.getByText("Features")).toBeTruthy();
    expect(screen.queryByText("Chores")).toBeNull();
    expect(screen.getByText("ui").className).toBe("changelog-scope");
    expect(screen.getByText("The update downloads automatically and applies after restart")).toBeTruthy();
    act(() => void fireEvent.keyDown(window, { key: "Escape" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["finds no update", null],
    ["fails", () => Promise.reject("offline")],
  ])("a check that %s shows nothing", async (_, answer) => {
    const { clock } = mount({ "plugin:updater|check": answer });
    await clock.advance(8000);
    expect(card()).toBeNull();
  });

  it("a known length goes through the percentage to Download complete", async () => {
    const half = { event: "Progress", data: { chunkLength: 2 * MiB } };
    const { clock, app } = mount({ "plugin:updater|download": downloading([{ event: "Started", data: { contentLength: 4 * MiB } }, half, half, { event: "Finished" }]) });
    await clock.advance(8000);
    await click("View");
    await click("Update Now");
    await clock.advance(0);
    expect(app.argsOf("plugin:updater|download")[0]).toMatchObject({ rid: 7 });
    expect(card()!.textContent).toContain("Download complete");
    expect(card()!.textContent).toContain("Restart to apply update");
  });

  it("an unknown length shows a growing MiB figure and an indeterminate bar, and still reaches ready", async () => {
    let release!: () => void;
    const held = new Promise<null>((r) => (release = () => r(null)));
    const { clock } = mount({
      "plugin:updater|download": (app: () => FakeApp) => (args: { onEvent: string }) => {
        app().push(args.onEvent, { event: "Started", data: { contentLength: null } });
        app().push(args.onEvent, { event: "Progress", data: { chunkLength: 1.5 * MiB } });
        return held;
      },
    });
    await clock.advance(8000);
    await click("View");
    await click("Update Now");
    await clock.advance(0);
    expect(screen.getByTestId("update-progress").textContent).toBe("1.5 MB");
    expect(document.querySelector(".update-bar.indeterminate")).toBeTruthy();
    await act(async () => release());
    await clock.advance(0);
    expect(card()!.dataset.phase).toBe("ready");
  });

  it("a failed download toasts and returns to the card with the update kept", async () => {
    const { clock } = mount({ "plugin:updater|download": downloading([{ event: "Started", data: { contentLength: 10 } }], new Error("signature mismatch")) });
    await clock.advance(8000);
    await click("View");
    await click("Update Now");
    await clock.advance(0);
    expect(toasts()).toEqual([["Update download failed", "Network interrupted or verification failed — click download to retry"]]);
    expect(card()!.dataset.phase).toBe("idle");
    expect(screen.getByRole("button", { name: "View" })).toBeTruthy();
  });

  it("Restart app stops the engine, installs, releases the guard and the lock, and restarts", async () => {
    const { clock, app } = mount({ "plugin:updater|download": downloading([]) });
    await clock.advance(8000);
    await click("View");
    await click("Update Now");
    await clock.advance(0);
    await click("Restart app");
    await clock.advance(0);
    const names = app.calls.map((c) => c[0]).filter((n) => ["kernel_stop", "plugin:updater|install", "app_exit_guard_set", "release_instance_lock", "plugin:process|restart", "kernel_start"].includes(n));
    expect(names).toEqual(["kernel_stop", "plugin:updater|install", "app_exit_guard_set", "release_instance_lock", "plugin:process|restart"]);
    expect(app.argsOf("app_exit_guard_set")).toEqual([{ armed: false }]);
    expect(app.argsOf("plugin:updater|install")).toEqual([{ rid: 7 }]);
  });

  it("a failing install starts the engine again and keeps Restart app", async () => {
    const { clock, app } = mount({ "plugin:updater|download": downloading([]), "plugin:updater|install": () => Promise.reject("archive: truncated tar"), kernel_stop: () => Promise.reject("not running") });
    await clock.advance(8000);
    await click("View");
    await click("Update Now");
    await clock.advance(0);
    await click("Restart app");
    await clock.advance(0);
    expect(app.count("kernel_start")).toBe(1);
    expect(app.count("plugin:process|restart")).toBe(0);
    expect(toasts()).toEqual([["Update install failed", ""]]);
    expect(app.argsOf("ui_log_error")).toEqual([{ scope: "update.install", message: "archive: truncated tar" }]);
    expect(screen.getByRole("button", { name: "Restart app" })).toBeTruthy();
  });

  it("runs hourly checks while nothing is known, and none after dismiss", async () => {
    const { clock, app } = mount({ "plugin:updater|check": null });
    await clock.advance(8000 + 3 * 3600000);
    expect(app.count("plugin:updater|check")).toBe(4);
    app.answers["plugin:updater|check"] = UPDATE;
    await clock.advance(3600000);
    expect(card()).toBeTruthy();
    await click("Close");
    expect(card()).toBeNull();
    app.answers["plugin:updater|check"] = null;
    await clock.advance(10 * 3600000);
    expect(app.count("plugin:updater|check")).toBe(5);
  });

  it.each([
    [null, true],
    ["https://code.test/releases/latest", false],
  ])("without self-update and download page %s the Download button disabled=%s", async (page, disabled) => {
    const { clock, app } = mount({ update_self_supported: false, update_download_page: page });
    await clock.advance(8000);
    expect(card()!.textContent).toContain("TAMRIX 0.3.0 · Manual download required");
    const button = screen.getByRole("button", { name: /Download/ }) as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    await act(async () => void fireEvent.click(button));
    expect(app.argsOf("plugin:opener|open_url")).toEqual(page ? [{ url: page, with: null }] : []);
  });

  it("in the collapsed sidebar the card is a rail button titled Software update", async () => {
    const { clock } = mount({}, true);
    await clock.advance(8000);
    expect(screen.getByRole("button", { name: "Software update" })).toBeTruthy();
    expect(document.querySelector(".update-rail .hover-panel [data-testid=update-card]")).toBeTruthy();
  });
});
