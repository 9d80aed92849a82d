import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";

// The shell's injected channel, answering like the application.
function installShell(hide: boolean) {
  const calls: string[] = [];
  const fns: ((n: string, p: unknown) => void)[] = [];
  let id = 1;
  window.__TAMRIX_IPC__ = {
    async invoke(cmd: string) {
      calls.push(cmd);
      switch (cmd) {
        case "plugin:event|listen":
          return id++;
        case "app_paths":
          return {
            resource_dir: "/opt/t",
            app_data_dir: "/d/org.tamrix.desktop",
            core_dir: "/opt/t",
            assets_dir: "/d/org.tamrix.desktop/assets",
            work_dir: "/d/org.tamrix.desktop/work",
            log_dir: "/s/org.tamrix.desktop/logs",
          };
        case "launch_should_hide":
          return hide;
        case "plugin:app|version":
          return "0.2.11";
        default:
          return null;
      }
    },
    onEvent(fn) {
      fns.push(fn);
      return () => {};
    },
  };
  return { calls, push: (n: string) => fns.forEach((f) => f(n, null)) };
}

afterEach(() => {
  cleanup();
  delete window.__TAMRIX_IPC__;
  // A fresh client per test, over the channel that test installs.
  vi.resetModules();
});

describe("first page", () => {
  it("shows the directories, arms the exit guard, shows the window and quits on an exit request", async () => {
    const shell = installShell(false);
    const { App } = await import("./App");
    render(<App />);
    expect(await screen.findByText("/d/org.tamrix.desktop/work")).toBeTruthy();
    expect(shell.calls).toContain("app_exit_guard_set");
    expect(shell.calls).toContain("plugin:window|show");
    expect(shell.calls).toContain("plugin:window|set_focus");
    await act(async () => shell.push("app:exit-requested"));
    expect(await screen.findByText("app:exit-requested")).toBeTruthy();
    expect(shell.calls).toContain("app_quit");
  });

  it("leaves the window hidden on a silent start", async () => {
    const shell = installShell(true);
    const { App } = await import("./App");
    render(<App />);
    expect(await screen.findByText("/d/org.tamrix.desktop/work")).toBeTruthy();
    await act(async () => {});
    expect(shell.calls).toContain("launch_should_hide");
    expect(shell.calls).not.toContain("plugin:window|show");
  });
});
