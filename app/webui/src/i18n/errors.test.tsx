import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastProvider } from "../feedback/toast";
import { setClient } from "../ipc/transport";
import { installFakeApp } from "../test/fakeApp";
import { createTapCounter, isDevMode, resetDevMode, subscribeDevMode } from "./devMode";
import { SERVICE_ERROR, humanizeError, redact } from "./errors";
import i18n from "./index";
import { openExternal, useOpenerFailureToast } from "./opener";

const service = (message: string) => Object.assign(new Error(message), { [SERVICE_ERROR]: true });

beforeAll(() => i18n.changeLanguage("en-US"));
beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => {
  vi.restoreAllMocks();
  resetDevMode();
  setClient(null);
  cleanup();
});

describe("humanizeError", () => {
  it.each([
    ["kernel: kernel state is stopped", "Core is not running"],
    ["kernel: controller call refused", "Core is not running"],
    ["kernel: request timed out", "Request timed out"],
    ["TIMEOUT waiting", "Request timed out"],
    // First match wins: the engine being idle over a time-out.
    ["controller call refused: timed out", "Core is not running"],
    ["timed out: connection refused", "Request timed out"],
    ["internal: status code 502 Bad Gateway", "Server temporarily unavailable"],
    ["internal: status code 404", undefined],
    ["error sending request for url", "Network connection failed"],
    ["Connection reset by peer", "Network connection failed"],
    ["dns error: no record", "Network connection failed"],
    ["invalid settings json: trailing comma", undefined],
    // The engine's reason for a TUN it could not start is kept, whatever it says.
    [
      "kernel: TUN mode could not start: interface lo exists and is not a TUN device: choose another device name",
      "TUN mode could not start: interface lo exists and is not a TUN device: choose another device name",
    ],
    ["kernel: TUN mode could not start: create tun interface vt0: Connection timed out", "TUN mode could not start: create tun interface vt0: Connection timed out"],
  ])("%j → %j", (message, text) => {
    installFakeApp();
    expect(humanizeError("t.scope", message)).toBe(text);
  });

  it.each([
    ["the server's own words pass through", service("Email already registered"), "Email already registered"],
    ["the client's generic 502 is classified", service("Request failed with status code 502"), "Server temporarily unavailable"],
    ["the client's network text is classified", service("Network Error"), "Network connection failed"],
    ["the client's time-out is classified", service("timeout of 15000ms exceeded"), "Request timed out"],
    ["a cancel stays unclassified", service("canceled"), undefined],
    ["an error object's message", new Error("kernel state is failed"), "Core is not running"],
  ])("service client: %s", (_, error, text) => {
    installFakeApp();
    expect(humanizeError("s", error)).toBe(text);
  });

  it("in developer mode every message stays raw", () => {
    installFakeApp();
    const tap = createTapCounter(() => 0);
    for (let i = 0; i < 7; i++) tap();
    for (const m of ["kernel state is stopped", "status code 502", "weird"]) expect(humanizeError("s", m)).toBe(m);
    expect(humanizeError("s", service("Request failed with status code 502"))).toBe("Request failed with status code 502");
  });

  it("reports every failure, classified or not, with its scope and without a token", async () => {
    const app = installFakeApp();
    expect(humanizeError("account.openPanel", "Not allowed to open url https://p.example/#/login?token=abc.def")).toBeUndefined();
    expect(app.argsOf("ui_log_error")).toEqual([{ scope: "account.openPanel", message: "Not allowed to open url https://p.example/" }]);
    expect(console.error).toHaveBeenCalledWith("[account.openPanel]", "Not allowed to open url https://p.example/");
  });

  it("never throws when the log call fails", () => {
    installFakeApp({ ui_log_error: () => Promise.reject("gone") });
    expect(() => humanizeError("s", "x")).not.toThrow();
  });
});

describe("redact", () => {
  it.each([
    ["https://panel.example/#/login?token=eyJ.a.b", "https://panel.example/"],
    ["open https://panel.example/x?lang=en#frag failed", "open https://panel.example/x?lang=en failed"],
    ["https://panel.example/cb?token=s3cr3t&next=1", "https://panel.example/cb?token=&next=1"],
    ["token=abc", "token="],
    ["Token=abc; other", "Token=; other"],
    ["no url here # not a fragment", "no url here # not a fragment"],
    ["mytoken=keep", "mytoken=keep"],
  ])("%j → %j", (text, want) => expect(redact(text)).toBe(want));
});

describe("openExternal", () => {
  it("asks the application to open the link in the default browser", async () => {
    const app = installFakeApp();
    await openExternal("https://example.com/docs");
    expect(app.argsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.com/docs", with: null }]);
  });

  it("treats a dismissed system dialog as no error, logging no token", async () => {
    installFakeApp({ "plugin:opener|open_url": () => Promise.reject("failed to open: OS Error 1223") });
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const handler = vi.fn();
    await openExternal("https://p.example/#/login?token=t", handler);
    expect(handler).not.toHaveBeenCalled();
    expect(debug).toHaveBeenCalledWith("[openExternal] user dismissed the OS open dialog:", "https://p.example/");
  });

  it("without a handler reports under openExternal", async () => {
    const app = installFakeApp({ "plugin:opener|open_url": () => Promise.reject("failed to open x: no handler") });
    await openExternal("x://y");
    expect(app.argsOf("ui_log_error")).toEqual([{ scope: "openExternal", message: "failed to open x: no handler" }]);
  });

  it("the failure toast shows the humanised text, or the browser hint", async () => {
    const fails = ["failed to open: connection refused", "Not allowed to open url ftp://x"];
    installFakeApp({ "plugin:opener|open_url": () => Promise.reject(fails.shift()) });
    function Opener() {
      const onError = useOpenerFailureToast("sidebar.manualUpdate");
      return <button onClick={() => openExternal("https://d.example/", onError)}>open</button>;
    }
    render(
      <ToastProvider>
        <Opener />
      </ToastProvider>,
    );
    await act(async () => screen.getByText("open").click());
    await act(async () => screen.getByText("open").click());
    const alerts = screen.getAllByRole("alert").map((a) => a.textContent);
    expect(alerts).toEqual([
      "✕Couldn't open your browserNetwork connection failed×",
      "✕Couldn't open your browserCheck your default browser setting and try again×",
    ]);
  });
});

describe("developer mode taps", () => {
  it.each([
    ["seven quick taps unlock", [0, 100, 200, 300, 400, 500, 600], [6]],
    ["1500 ms apart still counts", [0, 1500, 3000, 4500, 6000, 7500, 9000], [6]],
    // The gap restarts the count at that tap: seven more are needed.
    ["a 1600 ms gap restarts the count", [0, 100, 200, 1800, 1900, 2000, 2100, 2200, 2300], []],
    ["the restarted count unlocks on its seventh", [0, 100, 1800, 1900, 2000, 2100, 2200, 2300, 2400], [8]],
  ])("%s", (_, times, unlockedAt) => {
    let now = 0;
    const tap = createTapCounter(() => now);
    const heard = vi.fn();
    const off = subscribeDevMode(heard);
    const unlocked = times.flatMap((t, i) => ((now = t), tap() ? [i] : []));
    off();
    expect(unlocked).toEqual(unlockedAt);
    expect(isDevMode()).toBe(unlockedAt.length > 0);
    expect(heard).toHaveBeenCalledTimes(unlockedAt.length);
  });

  it("unlocks once per page: later sevens change nothing", () => {
    const tap = createTapCounter(() => 0);
    const results = Array.from({ length: 14 }, () => tap());
    expect(results.filter(Boolean)).toHaveLength(1);
  });
});
