import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../../feedback/FeedbackProviders";
import i18n from "../../i18n";
import { setClient } from "../../ipc/transport";
import { AppStateProvider, useAppState, type AppState } from "../../state/appState";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { FakeClock } from "../../test/fakeClock";
import { autoCard, nodeItems, normalise, shownNodes, type FlatView } from "./model";
import { ProxiesView } from "./ProxiesView";
import { NodeName } from "./regions";

// Rendering is slow on a loaded machine; the timings are not what is tested.
vi.setConfig({ testTimeout: 30000 });

const node = (name: string, delay: number | null, tags = ["Main"], kind = "Socks5") => ({ name, kind, delay, tags, udp: true });
function flat(over: Partial<FlatView> = {}): FlatView {
  return {
    main: "Main",
    nodes: [node("socks", null, ["Main", "Fast"]), node("http", null, ["Main", "Fast"], "Http"), node("dead", null)],
    groups: [
      { name: "Main", count: 4, auto: null },
      { name: "Fast", count: 2, auto: { group: "Fast", now: "http", delay: 12 } },
    ],
    auto: { group: "Fast", now: "http", delay: 12 },
    current: "socks",
    usingSmart: false,
    activeAuto: null,
    ...over,
  };
}

describe("node list", () => {
  const items = (pings: (number | null)[]) => nodeItems(flat({ nodes: pings.map((p, i) => node(`n${i}:${p}`, p)) }), { "n0:120": 2.5, "n1:null": -1 });
  it("sorts by latency with untested and failed nodes last in view order", () => {
    expect(shownNodes(items([120, null, 0, 80]), "", null, "ping").map((n) => n.name)).toEqual(["n3:80", "n0:120", "n1:null", "n2:0"]);
  });
  it("keeps the panel order for a latency sort while nothing has a latency", () => {
    expect(shownNodes(items([null, 0, null]), "", null, "ping").map((n) => n.name)).toEqual(["n0:null", "n1:0", "n2:null"]);
  });
  it("takes a rate only when it is a positive finite number", () => {
    expect(items([120, null]).map((n) => n.mult)).toEqual([2.5, 1]);
  });
  it.each([
    ["SOCKS", null, ["socks", "dead"]],
    ["fast", null, ["socks", "http"]],
    ["", "Fast", ["socks", "http"]],
    ["ht", "Fast", ["http"]],
    ["", "Nope", []],
  ])("search %j in group %s", (q, g, want) => {
    expect(shownNodes(nodeItems(flat(), {}), q, g, "default").map((n) => n.name)).toEqual(want);
  });
  it("sorts by name with the locale", () => {
    expect(shownNodes(nodeItems(flat(), {}), "", null, "name").map((n) => n.name)).toEqual(["dead", "http", "socks"]);
  });
});

describe("the automatic-selection card", () => {
  it.each([
    ["global, not in use", {}, null, ["auto.label"], ["auto.subtitle", { current: "http" }], false, null, { kind: "auto" }],
    ["global in use", { usingSmart: true, activeAuto: "Fast", current: "http" }, null, ["auto.label"], ["auto.subtitle", { current: "http" }], true, null, { kind: "auto" }],
    ["scoped with a twin", { usingSmart: true, activeAuto: "Fast", current: "http" }, "Fast", ["auto.labelScoped", { tag: "Fast" }], ["auto.subtitleScoped", { tag: "Fast", current: "http" }], true, null, { kind: "auto", group: "Fast" }],
    ["scoped twin not in use", {}, "Fast", ["auto.labelScoped", { tag: "Fast" }], ["auto.subtitleScopedPreview", { tag: "Fast", current: "http" }], false, null, { kind: "auto", group: "Fast" }],
    ["scoped without a twin", { usingSmart: true, activeAuto: "Fast", current: "http" }, "Main", ["auto.labelScoped", { tag: "Main" }], ["auto.subtitleNoTwin"], true, "http", { kind: "auto" }],
    ["no pick yet", { auto: { group: "Fast", now: null, delay: null } }, null, ["auto.label"], ["auto.subtitleNoPick"], false, null, { kind: "auto" }],
  ] as const)("%s", (_, over, filter, title, subtitle, activeHere, nowUsing, target) => {
    const c = autoCard(flat(over as Partial<FlatView>), filter)!;
    expect([c.title, c.subtitle, c.activeHere, c.nowUsing, c.target]).toEqual([title, subtitle, activeHere, nowUsing, target]);
  });
  it("is absent without any automatic entry", () => {
    expect(autoCard(flat({ auto: null }), null)).toBeNull();
    expect(normalise(null)).toBeNull();
  });
});

let app: FakeApp;
let clock: FakeClock;
let seen: AppState;
function Probe() {
  seen = useAppState().state;
  return null;
}
beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  clock = new FakeClock();
  app = installFakeApp({ kernel_status: { state: "running" }, kernel_api_proxies_flat: () => flat() });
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
        <Probe />
        <ProxiesView clock={clock} />
      </AppStateProvider>
    </FeedbackProviders>,
  );
  await clock.advance(0);
}
const cards = () => [...document.querySelectorAll(".px-node")].map((e) => e.getAttribute("data-node")!);
const latencyOf = (name: string) => document.querySelector(`[data-node="${name}"] .px-latency`)!.textContent;

// Flags are drawn, never left to an emoji font: a name's own flag
// characters, else the flag of the region its name tells.
describe("node names with flags", () => {
  it.each([
    ["JP-Tokyo http", ["/flags/regions/jp.svg"], "JP-Tokyo http"],
    ["\u{1F1EF}\u{1F1F5} Tokyo 01", ["/flags/regions/jp.svg"], " Tokyo 01"],
    ["\u{1F1EC}\u{1F1E7} London", ["/flags/regions/gb.svg"], " London"],
    ["东京 IPLC", ["/flags/regions/jp.svg"], "东京 IPLC"],
    ["socks", [], "socks"],
  ])("%s", (name, flags, text) => {
    const { container } = render(<NodeName name={name} />);
    expect([...container.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual(flags);
    expect(container.textContent).toBe(text);
  });

  it("the node card shows the flag the dashboard shows for a name without flag characters", async () => {
    app.answers.kernel_api_proxies_flat = () => flat({ nodes: [node("JP-Tokyo http", null, ["Main"], "Http")], current: "JP-Tokyo http" });
    await mount();
    const card = document.querySelector('[data-node="JP-Tokyo http"] .px-node-name')!;
    expect(card.querySelector("img")!.getAttribute("src")).toBe("/flags/regions/jp.svg");
  });
});

describe("nodes view", () => {
  it("waits for the engine, then shows the cards in member order and syncs the selection", async () => {
    app.answers.kernel_status = { state: "stopped" };
    await mount();
    expect(screen.getByText("Waiting for kernel…")).toBeTruthy();
    expect(app.count("kernel_api_proxies_flat")).toBe(0);
    app.push("kernel:state-changed", { state: "running" });
    await clock.advance(0);
    expect(cards()).toEqual(["socks", "http", "dead"]);
    expect(screen.getByText("3 nodes")).toBeTruthy();
    expect(seen.currentNode?.name).toBe("socks");
    expect(seen.nodeSelectMode).toBe("manual");
    await clock.advance(5000);
    expect(app.count("kernel_api_proxies_flat")).toBe(2);
    app.push("kernel:state-changed", { state: "stopped" });
    await clock.advance(0);
    expect(screen.getByText("Waiting for kernel…")).toBeTruthy();
  });

  it("a select's answer wins over an older poll still on its way", async () => {
    await mount();
    let late: (v: unknown) => void = () => {};
    app.answers.kernel_api_proxies_flat = () => new Promise((r) => (late = r));
    await clock.advance(5000);
    app.answers.kernel_api_proxies_select = () => flat({ current: "http" });
    await userEvent.click(screen.getByText("http"));
    expect(app.argsOf("kernel_api_proxies_select")).toEqual([{ target: { kind: "node", name: "http" } }]);
    late(flat({ current: "dead" }));
    await clock.advance(0);
    expect(document.querySelector(".px-node.selected")!.getAttribute("data-node")).toBe("http");
  });

  it("test all marks every card, toasts the responders and refreshes", async () => {
    let done: (v: unknown) => void = () => {};
    app.answers.kernel_api_proxies_test_all = () => new Promise((r) => (done = r));
    await mount();
    await userEvent.click(screen.getByRole("button", { name: /Test All/ }));
    expect(screen.getByRole("button", { name: /Testing…/ })).toHaveProperty("disabled", true);
    expect(cards().map(latencyOf)).toEqual(["Testing", "Testing", "Testing"]);
    expect(within(screen.getByTestId("auto-card")).getByText("Testing")).toBeTruthy();
    app.answers.kernel_api_proxies_flat = () => flat({ nodes: [node("socks", 120, ["Main", "Fast"]), node("http", 80, ["Main", "Fast"], "Http"), node("dead", 0)] });
    await userEvent.click(screen.getByText("socks").closest(".px-node")!.querySelector(".px-latency")!);
    expect(app.count("kernel_api_proxies_test_one")).toBe(0);
    done({ socks: 120, http: 80 });
    await clock.advance(0);
    expect(screen.getByText("Test complete")).toBeTruthy();
    expect(screen.getByText("2 nodes responded")).toBeTruthy();
    expect(cards().map(latencyOf)).toEqual(["120 ms", "80 ms", "Timeout"]);
    await userEvent.click(screen.getByRole("button", { name: /Sort/ }));
    await userEvent.click(screen.getByRole("option", { name: /Latency/ }));
    expect(cards()).toEqual(["http", "socks", "dead"]);
  });

  it("the latency sort is disabled until something has a latency", async () => {
    await mount();
    await userEvent.click(screen.getByRole("button", { name: /Sort/ }));
    const ping = screen.getByRole("option", { name: /Latency/ });
    expect(ping.textContent).toContain("Test first");
    await userEvent.click(ping);
    expect(screen.getByRole("button", { name: /Sort/ }).textContent).toContain("Default");
  });

  it("a single test lasts 400 ms at least, ignores a second click and toasts a failure with the name", async () => {
    app.answers.kernel_api_proxies_test_one = () => Promise.reject("dial tcp: connection refused");
    await mount();
    const area = () => document.querySelector('[data-node="dead"] .px-latency') as HTMLElement;
    await userEvent.click(area());
    await userEvent.click(area());
    expect(app.count("kernel_api_proxies_test_one")).toBe(1);
    expect(app.count("kernel_api_proxies_select")).toBe(0);
    await clock.advance(399);
    expect(latencyOf("dead")).toBe("Testing");
    await clock.advance(1);
    expect(latencyOf("dead")).toBe("—");
    expect(screen.getByText("Latency test failed")).toBeTruthy();
    expect(screen.getByText("dead: Network connection failed")).toBeTruthy();
    expect(app.count("kernel_api_proxies_flat")).toBe(2);
  });

  it("a failed select toasts and keeps the view", async () => {
    app.answers.kernel_api_proxies_select = () => Promise.reject("kernel state is stopped");
    await mount();
    await userEvent.click(screen.getByTestId("auto-card"));
    expect(app.argsOf("kernel_api_proxies_select")).toEqual([{ target: { kind: "auto" } }]);
    await clock.advance(0);
    expect(screen.getByText("Failed to switch to auto-select")).toBeTruthy();
    expect(screen.getByText("Core is not running")).toBeTruthy();
    expect(document.querySelector(".px-node.selected")!.getAttribute("data-node")).toBe("socks");
  });

  it("picks the automatic group within a filter; a filter whose group goes falls back to All", async () => {
    app.answers.kernel_api_proxies_flat = () => flat({ usingSmart: true, activeAuto: "Fast", current: "http" });
    await mount();
    expect(document.querySelector('[data-node="http"] .px-marker')!.textContent).toBe("⚡");
    expect(screen.getByTestId("auto-card").className).toContain("active");
    await userEvent.click(screen.getByRole("button", { name: /Group/ }));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["All✓", "Main4 nodes", "Fast2 nodes"]);
    await userEvent.click(screen.getByRole("option", { name: /Fast/ }));
    expect(screen.getByText("2 / 3 nodes · Fast")).toBeTruthy();
    app.answers.kernel_api_proxies_select = () => flat({ usingSmart: true, activeAuto: "Fast", current: "http" });
    await userEvent.click(screen.getByTestId("auto-card"));
    expect(app.argsOf("kernel_api_proxies_select")).toEqual([{ target: { kind: "auto", group: "Fast" } }]);
    await userEvent.type(screen.getByPlaceholderText("Search node / type / group"), "x");
    expect(screen.queryByTestId("auto-card")).toBeNull();
    await userEvent.clear(screen.getByPlaceholderText("Search node / type / group"));
    app.answers.kernel_api_proxies_flat = () => flat({ groups: [{ name: "Main", count: 3, auto: null }] });
    await clock.advance(5000);
    expect(screen.getByText("3 nodes")).toBeTruthy();
    expect(screen.getByRole("button", { name: /Group/ }).textContent).toContain("All");
  });

  it("shows only the empty state while the subscription gate is closed", async () => {
    const { subscriptionBlocked } = await import("../../shell/registry");
    subscriptionBlocked.set(true);
    try {
      await mount();
      expect(screen.getByText("No nodes available")).toBeTruthy();
      expect(cards()).toEqual([]);
    } finally {
      subscriptionBlocked.set(false);
    }
  });
});
