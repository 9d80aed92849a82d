import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../../feedback/FeedbackProviders";
import i18n from "../../i18n";
import { setClient } from "../../ipc/transport";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { FakeClock } from "../../test/fakeClock";
import { runtimeShutdownHooks } from "../../session";
import "./index";
import { LogsView } from "./LogsView";
import { clearLogEntries, keptEntries, levelPlan, passes, toEntry } from "./model";

// Rendering is slow on a loaded machine; the timings are not what is tested.
vi.setConfig({ testTimeout: 30000 });

let app: FakeApp;
let clock: FakeClock;
beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  clearLogEntries();
  clock = new FakeClock();
  clock.t = new Date(2026, 2, 3, 9, 5, 7).getTime();
  app = installFakeApp({ kernel_api_configs: { "log-level": "info" } });
});
afterEach(() => {
  cleanup();
  setClient(null);
  vi.restoreAllMocks();
});

async function mount() {
  const r = render(
    <FeedbackProviders clock={clock}>
      <LogsView clock={clock} />
    </FeedbackProviders>,
  );
  await clock.advance(0);
  return r;
}
const push = (n: number, level = "info", kind = "CONN", tag = "line") =>
  act(() => {
    for (let i = 0; i < n; i++) app.push("telemetry:log", { level, kind, msg: `${tag} ${i}` });
  });
const rows = () => [...document.querySelectorAll(".lg-row .lg-msg")].map((e) => e.textContent);
const statusText = () => document.querySelector(".lg-stream")!.textContent;

describe("logs model", () => {
  it.each([
    ["debug", "debug", ["all", "conn", "dns", "sys"], ["all", "debug", "info", "warn", "error"]],
    ["info", "info", ["all", "conn", "sys"], ["all", "info", "warn", "error"]],
    ["warn", "warning", ["all", "conn", "sys"], ["all", "warn", "error"]],
    ["warning", "warning", ["all", "conn", "sys"], ["all", "warn", "error"]],
    ["error", "error", ["all", "sys"], ["all", "error"]],
    ["silent", null, ["all"], ["all"]],
    ["verbose", "info", ["all", "conn", "sys"], ["all", "info", "warn", "error"]],
    [undefined, "info", ["all", "conn", "sys"], ["all", "info", "warn", "error"]],
  ])("engine level %s streams at %s", (engine, stream, kinds, levels) => {
    expect(levelPlan(engine)).toEqual({ stream, kinds, levels });
  });

  it.each([
    [{ level: "trace", kind: "CONN", msg: "a" }, "info", "CONN"],
    [{ level: "warn", kind: "DNS", msg: "a" }, "warn", "DNS"],
    [{ level: "error", kind: "TUN", msg: "a" }, "error", "SYS"],
    [{ level: "warning", msg: "a" }, "info", "SYS"],
    [null, "info", "SYS"],
  ])("an event %j reads as %s / %s", (ev, level, type) => {
    const e = toEntry(ev, new Date(2026, 0, 1, 7, 8, 9).getTime());
    expect([e.level, e.type, e.t]).toEqual([level, type, "07:08:09"]);
  });

  it("searches the message and the type, ignoring case", () => {
    const e = toEntry({ kind: "DNS", msg: "resolved example.org" }, 0);
    expect([passes(e, "all", "all", "dns"), passes(e, "all", "all", "EXAMPLE"), passes(e, "conn", "all", ""), passes(e, "all", "warn", "")]).toEqual([
      true,
      true,
      false,
      false,
    ]);
  });
});

describe("logs view", () => {
  it("follows the engine's level and streams at it", async () => {
    app.answers.kernel_api_configs = { "log-level": "warning" };
    await mount();
    expect(app.argsOf("telemetry_logs_start")).toEqual([{ level: "warning" }]);
    expect(statusText()).toContain("STREAMING");
    await userEvent.click(screen.getByRole("button", { name: /LEVEL/ }));
    expect(screen.getAllByRole("option").map((o) => o.textContent!.replace(/\s*\d+$/, "").trim())).toEqual(["All levels", "WARN", "ERROR"]);
  });

  it("a chosen level the engine no longer gives falls back to all", async () => {
    app.answers.kernel_api_configs = { "log-level": "debug" };
    await mount();
    await push(1, "debug", "DNS");
    await clock.advance(100);
    await userEvent.click(screen.getByRole("button", { name: /LEVEL/ }));
    await userEvent.click(screen.getByRole("option", { name: /DEBUG/ }));
    expect(rows()).toEqual(["line 0"]);
    app.answers.kernel_api_configs = { "log-level": "error" };
    await act(async () => app.push("kernel:state-changed", { state: "running" }));
    await clock.advance(0);
    expect(screen.getByRole("button", { name: /LEVEL/ }).textContent).toContain("All levels");
    expect(app.argsOf("telemetry_logs_start").at(-1)).toEqual({ level: "error" });
  });

  it("silent stops the stream and offers all only", async () => {
    app.answers.kernel_api_configs = { "log-level": "silent" };
    await mount();
    expect(app.count("telemetry_logs_start")).toBe(0);
    expect(app.count("telemetry_logs_stop")).toBe(1);
    expect(statusText()).toContain("SILENT");
  });

  it("an unreadable configuration streams at info; a failed start or a stopped engine is offline", async () => {
    app.answers.kernel_api_configs = () => Promise.reject("kernel state is stopped");
    app.answers.telemetry_logs_start = () => Promise.reject("no engine");
    await mount();
    expect(app.argsOf("telemetry_logs_start")).toEqual([{ level: "info" }]);
    expect(statusText()).toContain("OFFLINE");
    app.answers.telemetry_logs_start = null;
    await act(async () => app.push("kernel:state-changed", { state: "running" }));
    await clock.advance(0);
    expect(statusText()).toContain("STREAMING");
    await act(async () => app.push("kernel:state-changed", { state: "stopped" }));
    expect(statusText()).toContain("OFFLINE");
  });

  it("700 lines in one flush leave the 600 newest", async () => {
    await mount();
    await push(700);
    expect(rows()).toEqual([]);
    await clock.advance(100);
    // The newest fifty are drawn, the rest as the reader scrolls down.
    expect(rows()).toHaveLength(50);
    expect(rows()[0]).toBe("line 699");
    expect(screen.getByRole("button", { name: /LEVEL/ }).textContent).toContain("600");
    for (let i = 0; i < 12; i++) fireEvent.scroll(screen.getByRole("log"));
    const r = rows();
    expect(r).toHaveLength(600);
    expect([r[0], r[599]]).toEqual(["line 699", "line 100"]);
  });

  it("at the top no more rows are drawn than fill the list, and more as the reader scrolls", async () => {
    // A list 200 px high whose shortest row is 20 px holds ten; two more.
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("lg-list") ? 200 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("lg-row") ? (this.textContent?.includes("line 7") ? 20 : 34) : 0;
    });
    await mount();
    await push(80);
    await clock.advance(100);
    expect(rows()).toHaveLength(12);
    expect(rows()[0]).toBe("line 79");
    fireEvent.scroll(screen.getByRole("log"));
    expect(rows()).toHaveLength(80);
  });

  it("while paused lines are held and shown on top at resume", async () => {
    await mount();
    await push(3, "info", "CONN", "old");
    await clock.advance(100);
    await userEvent.click(screen.getByRole("button", { name: /STREAMING/ }));
    expect(statusText()).toContain("PAUSED");
    await push(10, "info", "CONN", "held");
    await clock.advance(300);
    expect(rows()).toEqual(["old 2", "old 1", "old 0"]);
    await userEvent.click(screen.getByRole("button", { name: /PAUSED/ }));
    expect(rows().slice(0, 11)).toEqual([...Array.from({ length: 10 }, (_, i) => `held ${9 - i}`), "old 2"]);
  });

  it("filters by kind and search, and counts levels over the kind", async () => {
    await mount();
    await act(() => {
      app.push("telemetry:log", { level: "warn", kind: "CONN", msg: "dial example.org" });
      app.push("telemetry:log", { level: "error", kind: "SYS", msg: "boom" });
      app.push("telemetry:log", { level: "info", kind: "CONN", msg: "open" });
    });
    await clock.advance(100);
    await userEvent.click(screen.getByRole("button", { name: /TYPE/ }));
    await userEvent.click(screen.getByRole("option", { name: "Connection (CONN)" }));
    expect(rows()).toEqual(["open", "dial example.org"]);
    await userEvent.click(screen.getByRole("button", { name: /LEVEL/ }));
    expect(screen.getAllByRole("option").map((o) => o.textContent!.replace(/\s+/g, " ").trim())).toEqual(["All levels 2", "INFO 1", "WARN 1", "ERROR 0"]);
    await userEvent.keyboard("{Escape}");
    await userEvent.type(screen.getByPlaceholderText("Search message / type"), "EXAMPLE");
    expect(rows()).toEqual(["dial example.org"]);
  });

  it("clearing asks about the count and toasts it", async () => {
    await mount();
    await push(42);
    await clock.advance(100);
    await userEvent.click(screen.getByRole("button", { name: /Clear/ }));
    expect(screen.getByRole("alertdialog").textContent).toContain("42 log entries will be removed.");
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(rows()).toHaveLength(42);
    await userEvent.click(screen.getByRole("button", { name: /Clear/ }));
    await userEvent.click(screen.getAllByRole("button", { name: "Clear" }).at(-1)!);
    expect(rows()).toEqual([]);
    expect(screen.getByText("View cleared")).toBeTruthy();
    expect(screen.getByText("42 entries")).toBeTruthy();
    expect(screen.getByText("No matching logs")).toBeTruthy();
    expect((screen.getByRole("button", { name: /Clear/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("the list survives a remount with the unflushed lines; sign-out empties it", async () => {
    const first = await mount();
    await push(2, "info", "CONN", "a");
    await clock.advance(100);
    await push(1, "info", "CONN", "b");
    first.unmount();
    expect(app.count("telemetry_logs_stop")).toBe(1);
    expect(keptEntries().map((e) => e.msg)).toEqual(["b 0", "a 1", "a 0"]);
    await mount();
    expect(rows()).toEqual(["b 0", "a 1", "a 0"]);
    cleanup();
    // The sign-out runs its hooks; the view's is among them.
    for (const h of runtimeShutdownHooks) h();
    expect(keptEntries()).toEqual([]);
    await mount();
    expect(rows()).toEqual([]);
  });
});
