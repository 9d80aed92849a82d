import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../../feedback/FeedbackProviders";
import i18n from "../../i18n";
import { setClient } from "../../ipc/transport";
import { SECTION_DEFAULTS } from "../../settings/defaults";
import { AppStateProvider, useAppState, type AppState } from "../../state/appState";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { FakeClock } from "../../test/fakeClock";
import { UpdateProvider } from "../../update";
import { addDefaults, draftsFrom, initialSection } from "./model";
import { SettingsView } from "./SettingsView";

vi.setConfig({ testTimeout: 30000 });

let app: FakeApp;
let clock: FakeClock;
let state: AppState;
function Probe() {
  state = useAppState().state;
  return null;
}

const GENERAL = { appLogDays: "30", autostart: true, silent: false, adminAutostart: false };
function doc(extra: Record<string, unknown> = {}) {
  return { version: 1, general: GENERAL, sysproxy: null, tun: null, dns: null, sniffer: null, kelvan: null, resources: null, ...extra };
}

beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  clock = new FakeClock();
  clock.t = 1_000_000;
  app = installFakeApp({
    config_load: doc(),
    config_save_section: null,
    kernel_status: { state: "running", pid: 10 },
    kernel_core_version_installed: "1.19.2",
    kernel_api_version: { version: "1.19.2" },
    "plugin:app|version": "0.2.11",
    device_meta: { hostname: "h", os: "linux", app_version: "0.2.11" },
    app_paths: { app_data_dir: "/d", core_dir: "/c", assets_dir: "/a", work_dir: "/w", log_dir: "/l", resource_dir: "/r" },
    admin_autostart_supported: false,
    net_interfaces: [],
    resources_inventory: { geo: [], providers: [], proxyGroups: [] },
    stats_get_enabled: false,
    stats_storage_info: { bytes: 0, pollIntervalSecs: 2, flushIntervalSecs: 30, listTopN: 15 },
    update_self_supported: true,
    update_download_page: null,
  });
});
afterEach(() => {
  cleanup();
  setClient(null);
  vi.restoreAllMocks();
});

async function mount() {
  render(
    <FeedbackProviders clock={clock}>
      <AppStateProvider>
        <UpdateProvider clock={clock}>
          <Probe />
          <SettingsView clock={clock} />
        </UpdateProvider>
      </AppStateProvider>
    </FeedbackProviders>,
  );
  await clock.advance(0);
}
const section = (id: string) => document.querySelector(`[data-section="${id}"]`) as HTMLElement;
const page = (id: string) => within(document.querySelector(`[data-page="${id}"]`) as HTMLElement);
const dot = (id: string) => !!within(section(id)).queryByTitle("Unsaved changes");
const phase = () =>
  screen.queryByTestId("settings-phase")
    ? [screen.getByTestId("settings-phase-label").textContent, screen.queryByTestId("settings-phase-sub")?.textContent].filter(Boolean).join(" | ")
    : null;
const saves = () => app.argsOf("config_save_section") as { name: string; value: Record<string, unknown> }[];
const toggle = (p: ReturnType<typeof page>, name: string) => fireEvent.click(p.getByRole("switch", { name }));
const choose = (p: ReturnType<typeof page>, group: string, option: string) => fireEvent.click(within(p.getByRole("radiogroup", { name: group })).getByRole("radio", { name: option }));
async function typeInto(input: HTMLElement, text: string) {
  const user = userEvent.setup();
  await user.clear(input);
  await user.type(input, text);
  await act(async () => input.blur());
}
const save = async () => fireEvent.click(screen.getByRole("button", { name: "Save" }));

describe("settings model", () => {
  it("starts a missing section from the defaults, keeps stored fields over them and normalises dns", () => {
    expect(initialSection("tun", doc())).toEqual(SECTION_DEFAULTS.tun);
    expect(initialSection("tun", doc({ tun: { stack: "system" } })).stack).toBe("system");
    expect(initialSection("dns", doc({ dns: { nameserver: " a , ,b " } })).nameserver).toEqual(["a", "b"]);
    expect(initialSection("general", { general: null })).toEqual(GENERAL);
    const d = draftsFrom(doc());
    expect(Object.keys(d)).toEqual(["sysproxy", "tun", "dns", "sniffer", "kelvan", "resources", "general"]);
  });

  it.each([
    ["appends the missing defaults in order", ["*.lan"], ["a", "b", "c"], ["*.lan", "a", "b", "c"]],
    ["trims, drops blanks, keeps order and repeats", [" b ", "", "x", "x"], ["a", "b"], ["b", "x", "x", "a"]],
    ["adds nothing when all are there", ["b", "a"], ["a", "b"], ["b", "a"]],
  ])("add defaults %s", (_, cur, defs, want) => expect(addDefaults(cur, defs)).toEqual(want));
});

describe("settings view", () => {
  it("shows only the loading text until the document arrives, then the system-proxy page", async () => {
    let answer!: (d: unknown) => void;
    app.answers.config_load = () => new Promise((r) => (answer = r));
    await mount();
    expect(screen.getByText("Loading settings…")).toBeTruthy();
    expect(document.querySelector("[data-section]")).toBeNull();
    await act(async () => answer(doc()));
    expect(section("sysproxy").getAttribute("aria-current")).toBe("page");
    expect(page("sysproxy").getByText("System Proxy", { selector: "h1" })).toBeTruthy();
    expect(screen.queryByRole("region", { name: /Unsaved changes/ })).toBeNull();
  });

  it("a failed load toasts and edits the defaults", async () => {
    app.answers.config_load = () => Promise.reject(new Error("settings.json: bad"));
    await mount();
    expect(screen.getByText("Failed to load settings")).toBeTruthy();
    expect(screen.getByText("settings.json: bad")).toBeTruthy();
    fireEvent.click(section("kelvan"));
    expect(screen.getByDisplayValue("33893")).toBeTruthy();
    fireEvent.click(section("general"));
    expect(page("general").getByRole("switch", { name: "Launch at Login" }).getAttribute("aria-checked")).toBe("true");
  });

  it("a field edited and then reverted by hand clears its dot and the bar", async () => {
    await mount();
    fireEvent.click(section("kelvan"));
    const port = screen.getByDisplayValue("33893");
    await typeInto(port, "7891");
    expect(dot("kelvan")).toBe(true);
    expect(screen.getByRole("region", { name: "Unsaved changes" }).textContent).toContain("「Core」Changes pending · click Save to apply, or discard to revert.");
    await typeInto(port, "33893");
    expect(dot("kelvan")).toBe(false);
    expect(screen.queryByRole("region", { name: /Unsaved changes/ })).toBeNull();
  });

  it("partial save: DNS fails and TUN succeeds; the toast names DNS, TUN turns clean, DNS stays dirty and the next save retries only it", async () => {
    app.answers.config_save_section = (a: { name: string }) => (a.name === "dns" ? Promise.reject(new Error("disk full")) : Promise.resolve(null));
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    fireEvent.click(section("tun"));
    toggle(page("tun"), "Strict Route");
    fireEvent.click(section("dns"));
    choose(page("dns"), "Domain Mapping Mode", "Normal");
    expect(screen.getByRole("region", { name: "Unsaved changes · 2 sections" }).textContent).toContain("「TUN Adapter」、「DNS Override」");
    await save();
    expect(phase()).toBe("Saving configuration… | 2 sections · writing config");
    expect(saves().map((s) => s.name)).toEqual(["tun", "dns"]);
    expect(saves()[0].value.strictRoute).toBe(true);
    expect(saves()[1].value.enhanced).toBe("normal");
    // Sections stay disabled while saving.
    expect((section("sysproxy") as HTMLButtonElement).disabled).toBe(true);
    await clock.advance(300);
    expect(phase()).toBeNull();
    const toast = screen.getByText("Some sections failed to save").closest(".toast")!;
    expect(toast.querySelector(".toast-sub")!.textContent).toBe("DNS Override");
    expect([dot("tun"), dot("dns")]).toEqual([false, true]);
    expect(err).toHaveBeenCalledWith("config_save_section failed", "dns", expect.any(Error));
    app.answers.config_save_section = null;
    await save();
    expect(phase()).toBe("Saving configuration… | writing config");
    expect(saves().map((s) => s.name)).toEqual(["tun", "dns", "dns"]);
    await clock.advance(300);
    expect(phase()).toBe("Restarting core… | restart core");
    await clock.advance(900);
    expect(phase()).toBe("Applied");
    await clock.advance(500);
    expect(phase()).toBeNull();
    expect(dot("dns")).toBe(false);
  });

  it("writing lasts at least 300 ms; an engine section adds the 900 ms restart phase; general alone skips it and sets launch at login", async () => {
    await mount();
    fireEvent.click(section("kelvan"));
    choose(page("kelvan"), "Log Level", "WARN");
    await save();
    await clock.advance(299);
    expect(phase()).toBe("Saving configuration… | writing config");
    expect(saves()[0]).toEqual({ name: "kelvan", value: expect.objectContaining({ logLevel: "warning" }) });
    await clock.advance(1);
    expect(phase()).toBe("Restarting core… | restart core");
    await clock.advance(899);
    expect(phase()).toBe("Restarting core… | restart core");
    await clock.advance(1);
    expect(phase()).toBe("Applied");
    await clock.advance(500);
    expect(phase()).toBeNull();

    fireEvent.click(section("general"));
    toggle(page("general"), "Launch at Login");
    await save();
    const seen: string[] = [];
    for (let i = 0; i < 10; i++) {
      seen.push(phase() ?? "");
      await clock.advance(100);
    }
    expect(seen.some((p) => p.includes("Restarting"))).toBe(false);
    expect(seen).toContain("Applied");
    expect(saves()[1]).toEqual({ name: "general", value: { ...GENERAL, autostart: false } });
    expect(app.argsOf("tray_set_autostart")).toEqual([{ checked: false }]);
  });

  it("while saving both bar buttons are disabled; Discard reverts every draft", async () => {
    await mount();
    fireEvent.click(section("sniffer"));
    toggle(page("sniffer"), "Sniff Real-IP Mappings");
    await save();
    const bar = within(screen.getByRole("region", { name: "Unsaved changes" }));
    expect(bar.getAllByRole("button").map((b) => [b.textContent, (b as HTMLButtonElement).disabled])).toEqual([
      ["Discard", true],
      [" Saving…", true],
    ]);
    expect(saves()).toHaveLength(1);
    await clock.advance(2000);
    toggle(page("sniffer"), "Override Destination");
    fireEvent.click(section("sysproxy"));
    fireEvent.click(page("sysproxy").getByRole("button", { name: "Add defaults" }));
    expect([dot("sniffer"), dot("sysproxy")]).toEqual([true, false]);
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    expect(dot("sniffer")).toBe(false);
    fireEvent.click(section("sniffer"));
    expect(page("sniffer").getByRole("switch", { name: "Override Destination" }).getAttribute("aria-checked")).toBe("true");
    expect(page("sniffer").getByRole("switch", { name: "Sniff Real-IP Mappings" }).getAttribute("aria-checked")).toBe("true");
  });

  it("launch at login switched off while administrator autostart is on turns that off too once the application confirms", async () => {
    app.answers.admin_autostart_supported = true;
    app.answers.config_load = doc({ general: { ...GENERAL, adminAutostart: true } });
    await mount();
    fireEvent.click(section("general"));
    const admin = () => page("general").getByRole("switch", { name: "Start as administrator at login" });
    expect(admin().getAttribute("aria-checked")).toBe("true");
    toggle(page("general"), "Launch at Login");
    await clock.advance(0);
    expect(app.argsOf("admin_autostart_set")).toEqual([{ enabled: false }]);
    expect(admin().getAttribute("aria-checked")).toBe("false");
    expect(admin().closest(".switch-row")!.classList.contains("disabled")).toBe(true);
    // Disabled: a click does nothing.
    fireEvent.click(admin());
    await clock.advance(0);
    expect(app.count("admin_autostart_set")).toBe(1);
    await save();
    expect(saves()[0].value).toEqual({ ...GENERAL, autostart: false, adminAutostart: false });
  });

  it("turning administrator autostart on sets both switches; a refusal toasts and changes nothing; unsupported hides it", async () => {
    app.answers.admin_autostart_supported = true;
    app.answers.config_load = doc({ general: { ...GENERAL, autostart: true } });
    app.answers.admin_autostart_set = () => Promise.reject(new Error("elevation declined"));
    await mount();
    fireEvent.click(section("general"));
    toggle(page("general"), "Start as administrator at login");
    await clock.advance(0);
    expect(screen.getByText("Could not enable admin autostart (elevation was declined or blocked)")).toBeTruthy();
    expect(dot("general")).toBe(false);
    app.answers.admin_autostart_set = null;
    toggle(page("general"), "Start as administrator at login");
    await clock.advance(0);
    expect(page("general").getByRole("switch", { name: "Start as administrator at login" }).getAttribute("aria-checked")).toBe("true");
    cleanup();
    app.answers.admin_autostart_supported = false;
    await mount();
    fireEvent.click(section("general"));
    expect(screen.queryByRole("switch", { name: "Start as administrator at login" })).toBeNull();
    expect(screen.getByRole("switch", { name: "Launch at Login" })).toBeTruthy();
  });

  it("reset all asks a danger dialog (Enter does nothing, Escape cancels) and reinitialises every section from the answer", async () => {
    app.answers.config_load = doc({ kelvan: { ...SECTION_DEFAULTS.kelvan, mixedPort: "7000" } });
    app.answers.config_reset_all = doc({ general: { appLogDays: "7", autostart: false, silent: false, adminAutostart: false } });
    await mount();
    fireEvent.click(section("tun"));
    toggle(page("tun"), "Strict Route");
    fireEvent.click(section("general"));
    fireEvent.click(page("general").getByRole("button", { name: "Reset all settings" }));
    const dialog = screen.getByRole("alertdialog");
    expect(dialog.textContent).toContain("Reset all settings?");
    expect(dialog.textContent).toContain("This action cannot be undone.");
    fireEvent.keyDown(dialog, { key: "Enter" });
    await clock.advance(0);
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    fireEvent.keyDown(dialog, { key: "Escape" });
    await clock.advance(0);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(app.count("config_reset_all")).toBe(0);
    fireEvent.click(page("general").getByRole("button", { name: "Reset all settings" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Reset all" }));
    await clock.advance(0);
    expect(app.count("config_reset_all")).toBe(1);
    expect(screen.getByText("Settings restored to defaults")).toBeTruthy();
    expect(dot("tun")).toBe(false);
    expect(screen.getByDisplayValue("33893")).toBeTruthy();
    expect(within(page("general").getByRole("radiogroup", { name: "Retention" })).getByRole("radio", { name: "7 days" }).getAttribute("aria-checked")).toBe("true");
  });

  it("a failed reset toasts and keeps the drafts", async () => {
    app.answers.config_reset_all = () => Promise.reject(new Error("read-only"));
    await mount();
    fireEvent.click(section("tun"));
    toggle(page("tun"), "Strict Route");
    fireEvent.click(section("general"));
    fireEvent.click(page("general").getByRole("button", { name: "Reset all settings" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Reset all" }));
    await clock.advance(0);
    expect(screen.getByText("Reset failed")).toBeTruthy();
    expect(screen.getByText("read-only")).toBeTruthy();
    expect(dot("tun")).toBe(true);
  });

  it("the statistics card's draft counts as an eighth item and saves after the sections", async () => {
    app.answers.stats_set_enabled = null;
    await mount();
    fireEvent.click(section("general"));
    await clock.advance(0);
    toggle(page("general"), "Enable traffic stats");
    expect(screen.getByRole("region", { name: "Unsaved changes" }).textContent).toContain("「Traffic stats」");
    app.answers.stats_set_enabled = () => Promise.reject(new Error("db locked"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await save();
    await clock.advance(300);
    const toast = screen.getByText("Some sections failed to save").closest(".toast")!;
    expect(toast.querySelector(".toast-sub")!.textContent).toBe("Traffic stats");
    expect(phase()).toBeNull();
    expect(saves()).toHaveLength(0);
  });

  it("the engine card follows the status and its events; Restart core stops, then starts, and toasts a failure", async () => {
    await mount();
    fireEvent.click(section("kelvan"));
    const card = within(screen.getByTestId("engine-card"));
    expect(card.getByText("RUNNING")).toBeTruthy();
    expect(card.getByText("Running")).toBeTruthy();
    expect(card.getByText("1.19.2")).toBeTruthy();
    act(() => app.push("kernel:state-changed", { state: "starting" }));
    expect(card.getByText("STARTING")).toBeTruthy();
    expect((card.getByRole("button", { name: "Restart core" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => app.push("kernel:state-changed", { state: "stopped" }));
    expect(card.getByText("Stopped — connect to start it")).toBeTruthy();
    fireEvent.click(card.getByRole("button", { name: "Restart core" }));
    await clock.advance(0);
    expect(app.calls.map((c) => c[0]).filter((c) => c === "kernel_stop" || c === "kernel_start")).toEqual(["kernel_stop", "kernel_start"]);
    app.answers.kernel_start = () => Promise.reject(new Error("kernel state is failed"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    fireEvent.click(card.getByRole("button", { name: "Restart core" }));
    await clock.advance(0);
    const toast = screen.getByText("Core restart failed").closest(".toast")!;
    expect(toast.querySelector(".toast-sub")!.textContent).toBe("Core is not running");
  });

  it("the takeover banner: active on its own method, standby on the other with a switch that picks it", async () => {
    await mount();
    fireEvent.click(section("tun"));
    expect(screen.getByTestId("takeover-sysProxy").textContent).toBe("✓Active takeover · System ProxyControlled by the connect button — active when connected, reverts when disconnected.");
    const tun = within(screen.getByTestId("takeover-tun"));
    expect(tun.getByText("Standby · TUN Adapter not selected")).toBeTruthy();
    expect(tun.getByText("Currently using System Proxy. Click the button to switch to this method.")).toBeTruthy();
    fireEvent.click(tun.getByRole("button", { name: "Switch to this" }));
    await clock.advance(0);
    expect(state.takeover).toBe("tun");
    expect(screen.getByTestId("takeover-tun").textContent).toContain("Active takeover · TUN Adapter");
  });

  it("the directories and about cards: paths once known, open by key, versions and platform", async () => {
    app.answers.open_app_dir = (a: { key: string }) => (a.key === "logs" ? Promise.reject(new Error("no file manager")) : null);
    await mount();
    fireEvent.click(section("general"));
    const logs = document.querySelector('[data-dir="logs"]') as HTMLElement;
    expect(within(logs).getByText("/l").getAttribute("title")).toBe("/l");
    fireEvent.click(within(document.querySelector('[data-dir="work"]') as HTMLElement).getByRole("button", { name: "Open" }));
    fireEvent.click(within(logs).getByRole("button", { name: "Open" }));
    await clock.advance(0);
    expect(app.argsOf("open_app_dir")).toEqual([{ key: "work" }, { key: "logs" }]);
    expect(screen.getByText("Cannot open Logs")).toBeTruthy();
    expect([screen.getByTestId("about-version").textContent, screen.getByTestId("about-core").textContent, screen.getByTestId("about-platform").textContent]).toEqual(["v0.2.11", "1.19.2", "linux"]);
  });

  it("before the paths are known the rows show their descriptions and Open is disabled; a failed read toasts", async () => {
    app.answers.app_paths = () => Promise.reject(new Error("no home"));
    app.answers.kernel_api_version = () => Promise.reject(new Error("controller call refused"));
    await mount();
    fireEvent.click(section("general"));
    const appData = within(document.querySelector('[data-dir="app_data"]') as HTMLElement);
    expect(appData.getByText("Root directory for all writable state")).toBeTruthy();
    expect((appData.getByRole("button", { name: "Open" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Failed to read directories")).toBeTruthy();
    expect(screen.getByTestId("about-core").textContent).toBe("—");
  });

  it("the TUN pickers list interfaces and rule sets; outside names are drawn as text", async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    app.answers.net_interfaces = [{ name: "eth0", label: evil, kind: "ethernet", status: "up", addrs: ["10.0.0.2"] }];
    app.answers.resources_inventory = { geo: [], providers: [{ name: evil, kind: "http", url: "http://x/", rulesCount: 12, sizeBytes: 2048 }], proxyGroups: [] };
    await mount();
    fireEvent.click(section("tun"));
    const tun = page("tun");
    fireEvent.click(tun.getByText("Rule Set").closest("button")!);
    fireEvent.click(tun.getByText("Exclude Interface").closest("button")!);
    expect(tun.getByText(evil)).toBeTruthy();
    expect(tun.getByText(`${evil} · 10.0.0.2`)).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
    fireEvent.click(tun.getByRole("checkbox", { name: new RegExp("eth0") }));
    expect(dot("tun")).toBe(true);
  });

  it("DNS fake-IP controls show only in fake-IP mode; the fallback filter folds", async () => {
    await mount();
    fireEvent.click(section("dns"));
    const dns = page("dns");
    expect(dns.getByText("Fake-IP Filter List")).toBeTruthy();
    choose(dns, "Domain Mapping Mode", "Real IP");
    expect(dns.queryByText("Fake-IP Filter List")).toBeNull();
    expect(dns.queryByText("Fake-IP Range")).toBeNull();
    fireEvent.click(dns.getByRole("button", { name: /Fallback Filter/ }));
    expect(dns.queryByText("GeoIP Filter")).toBeNull();
  });
});

describe("update check from the about card", () => {
  it("reports none, a found version, and a failure", async () => {
    let next: () => Promise<unknown> = async () => null;
    app.answers["plugin:updater|check"] = () => next();
    await mount();
    fireEvent.click(section("general"));
    const btn = () => screen.getByRole("button", { name: /Check for updates|Checking…/ });
    fireEvent.click(btn());
    await clock.advance(0);
    expect(screen.getByText("You're on the latest version")).toBeTruthy();
    next = async () => ({ rid: 1, version: "0.3.0", body: "" });
    fireEvent.click(btn());
    await clock.advance(0);
    expect(screen.getByText("Version v0.3.0 is available")).toBeTruthy();
    next = () => Promise.reject(new Error("timed out"));
    vi.spyOn(console, "debug").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    fireEvent.click(btn());
    await clock.advance(0);
    expect(screen.getByText("Update check failed")).toBeTruthy();
  });
});
