import { act, cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../feedback/FeedbackProviders";
import i18n from "../i18n";
import { setClient } from "../ipc/transport";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { FakeClock } from "../test/fakeClock";
import { proxyCount, signOutEntry, statsEnabled, subscriptionBlocked } from "./registry";
import { Shell, shellMounts } from "./Shell";
import { fontSize } from "./storage";

let app: FakeApp;
beforeEach(async () => {
  localStorage.clear();
  await i18n.changeLanguage("en-US");
  app = installFakeApp({ kernel_status: { state: "stopped" }, "plugin:app|version": "0.2.11" });
});
afterEach(() => {
  cleanup();
  setClient(null);
  document.documentElement.removeAttribute("data-theme");
  statsEnabled.set(false);
  proxyCount.set(0);
  subscriptionBlocked.set(false);
  vi.restoreAllMocks();
});

function mount(clock?: FakeClock) {
  return render(
    <FeedbackProviders clock={clock}>
      <Shell />
    </FeedbackProviders>,
  );
}

describe("shell", () => {
  it.each([
    [null, "dark", "Switch to light"],
    ["light", "light", "Switch to dark"],
    ["blue", "dark", "Switch to light"],
  ])("stored theme %j reads %s", async (stored, theme, title) => {
    if (stored) localStorage.setItem("tamrix.theme", stored);
    mount();
    await act(async () => {});
    expect(document.documentElement.getAttribute("data-theme")).toBe(theme === "light" ? "light" : null);
    expect(screen.getByTitle(title)).toBeTruthy();
  });

  it("the theme switch flips data-theme and stores it", async () => {
    const user = userEvent.setup();
    mount();
    await user.click(screen.getByTitle("Switch to light"));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(localStorage.getItem("tamrix.theme")).toBe("light");
    await user.click(screen.getByTitle("Switch to dark"));
    expect(localStorage.getItem("tamrix.theme")).toBe("dark");
  });

  it.each([
    ["1", true],
    ["0", false],
    ["yes", false],
  ])("stored collapsed flag %j: collapsed %s; toggling stores it", async (stored, collapsed) => {
    localStorage.setItem("tamrix.sidebarCollapsed", stored);
    const user = userEvent.setup();
    mount();
    expect(document.querySelector(".sidebar")!.classList.contains("collapsed")).toBe(collapsed);
    await user.click(screen.getByTitle(collapsed ? "Expand sidebar" : "Collapse sidebar"));
    expect(localStorage.getItem("tamrix.sidebarCollapsed")).toBe(collapsed ? "0" : "1");
  });

  it("views switch by key; the stats entry comes and goes without a remount", async () => {
    const user = userEvent.setup();
    mount();
    const nav = () => [...document.querySelectorAll(".nav-item")].map((n) => n.getAttribute("data-view"));
    expect(nav()).toEqual(["dashboard", "proxies", "profiles", "rules", "connections", "logs", "settings", "account"]);
    const mounts = shellMounts.n;
    act(() => statsEnabled.set(true));
    expect(nav()).toContain("stats");
    act(() => statsEnabled.set(false));
    expect(nav()).not.toContain("stats");
    expect(shellMounts.n).toBe(mounts);
    await user.click(screen.getByText("Routing"));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Routing");
  });

  it.each([
    [12, false, "12"],
    [12, true, null],
    [0, false, null],
  ])("proxies badge with %i proxies, blocked %s: %j", async (count, blocked, badge) => {
    mount();
    act(() => {
      proxyCount.set(count);
      subscriptionBlocked.set(blocked);
    });
    const item = document.querySelector('[data-view="proxies"]')!;
    expect(item.querySelector(".badge")?.textContent ?? null).toBe(badge);
    // The logs dot: idle while not connected, absent when blocked.
    expect(!!document.querySelector('[data-view="logs"] .badge-dot.idle')).toBe(!blocked);
  });

  it("every language change reaches the tray menu, and the shell texts follow", async () => {
    const user = userEvent.setup();
    mount();
    await user.click(screen.getByLabelText("Language"));
    await user.click(within(screen.getByRole("listbox")).getByText("简体中文"));
    expect(app.argsOf("set_menu_language").at(-1)).toEqual({ lang: "zh-CN" });
    expect(screen.getByText("节点")).toBeTruthy();
    expect(screen.queryByRole("listbox")).toBeNull();
    await user.click(screen.getByLabelText("语言"));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("seven taps on the version tag enable developer mode once, with a toast", async () => {
    const user = userEvent.setup();
    mount();
    const tag = await screen.findByText("v0.2.11");
    for (let i = 0; i < 7; i++) await user.click(tag);
    expect(screen.getByText("Developer mode enabled")).toBeTruthy();
  });

  it("sign-out asks first, as a plain question Enter confirms, then calls the entry", async () => {
    const user = userEvent.setup();
    const entry = vi.fn();
    signOutEntry.set(entry);
    mount();
    await user.click(screen.getByTitle("Sign out"));
    const dialog = screen.getByRole("alertdialog");
    expect([...dialog.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "This will end your encrypted session and clear local credentials.",
      "You will need to sign in again.",
    ]);
    await user.keyboard("{Escape}");
    expect(entry).not.toHaveBeenCalled();
    await user.click(screen.getByTitle("Sign out"));
    screen.getByRole("alertdialog").focus();
    await user.keyboard("{Enter}");
    expect(entry).toHaveBeenCalledWith(true);
    signOutEntry.set(null);
  });

  it.each([
    ["", "medium"],
    [" Large ", "large"],
    ["small", "small"],
    ["huge", "medium"],
  ])("font size %j is %s", (raw, want) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(fontSize(raw)).toBe(want);
  });
});

describe("quit ritual", () => {
  const dialogs = () => screen.queryAllByRole("alertdialog");

  it("arms the exit guard; two quick closes ask once; Enter does nothing; Escape cancels and the next close asks again", async () => {
    const user = userEvent.setup();
    const { unmount } = mount();
    await act(async () => {});
    expect(app.argsOf("app_exit_guard_set").at(-1)).toEqual({ armed: true });
    act(() => {
      app.push("window:close-requested");
      app.push("window:close-requested");
      app.push("app:exit-requested");
    });
    expect(dialogs()).toHaveLength(1);
    expect(screen.getByText("Quit TAMRIX?")).toBeTruthy();
    expect(screen.getByText("Quitting will stop the kernel process.")).toBeTruthy();
    await user.keyboard("{Enter}");
    expect(dialogs()).toHaveLength(1);
    await user.keyboard("{Escape}");
    expect(dialogs()).toHaveLength(0);
    act(() => app.push("app:exit-requested"));
    expect(dialogs()).toHaveLength(1);
    expect(app.count("app_quit")).toBe(0);
    unmount();
    expect(app.argsOf("app_exit_guard_set").at(-1)).toEqual({ armed: false });
  });

  it("not connected: only stops the engine, a failure does not stop the ritual, a failed quit destroys the window", async () => {
    const clock = new FakeClock(0);
    app.answers.kernel_stop = () => Promise.reject("kernel stop timed out after 4000ms");
    app.answers.app_quit = () => Promise.reject("gone");
    const user = userEvent.setup();
    mount(clock);
    await act(async () => {});
    act(() => app.push("app:exit-requested"));
    await user.click(screen.getByText("Quit"));
    expect(screen.getByText("Stopping kernel…")).toBeTruthy();
    expect(app.count("takeover_clear")).toBe(0);
    await clock.advance(699);
    expect(app.count("app_quit")).toBe(0);
    await clock.advance(1);
    expect(screen.getByText("Operation failed")).toBeTruthy();
    await clock.advance(620);
    expect(app.count("app_quit")).toBe(1);
    expect(app.count("plugin:window|destroy")).toBe(1);
  });

  it("connected: clears the takeover of its kind first, with the node and connection count in the question", async () => {
    const clock = new FakeClock(0);
    const user = userEvent.setup();
    const { Shell: S } = await import("./Shell");
    const { useAppActions } = await import("../state/appState");
    function Connect() {
      const a = useAppActions();
      return <button onClick={() => (a.setConnected({ takeover: "tun", connectedSinceMs: 1 }), a.setCurrentNode({ id: "HK 01", name: "HK 01", region: "", tags: [], mult: 1, ping: 80 }), a.setConns(4))}>fake connect</button>;
    }
    const { registerView } = await import("./registry");
    registerView("dashboard", Connect);
    render(
      <FeedbackProviders clock={clock}>
        <S />
      </FeedbackProviders>,
    );
    await user.click(screen.getByText("fake connect"));
    act(() => app.push("window:close-requested"));
    expect(screen.getByText("Quitting will disconnect the proxy, restore system network settings, and stop the kernel.")).toBeTruthy();
    expect(screen.getByText("HK 01 · 4 active connections")).toBeTruthy();
    await user.click(screen.getByText("Quit"));
    expect(screen.getByText("Disconnecting…")).toBeTruthy();
    await clock.advance(700 + 620);
    expect(app.argsOf("takeover_clear")).toEqual([{ kind: "tun", endSession: false }]);
    expect(screen.getByText("Stopping kernel…")).toBeTruthy();
    await clock.advance(700 + 620);
    expect(app.calls.map((c) => c[0]).filter((c) => ["takeover_clear", "kernel_stop", "app_quit"].includes(c))).toEqual(["takeover_clear", "kernel_stop", "app_quit"]);
    registerView("dashboard", undefined as never);
  });
});
