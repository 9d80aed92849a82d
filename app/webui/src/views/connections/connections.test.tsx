import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../../feedback/FeedbackProviders";
import i18n from "../../i18n";
import { setClient } from "../../ipc/transport";
import { AppStateProvider, useAppState } from "../../state/appState";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { FakeClock } from "../../test/fakeClock";
import { copyText } from "./clipboard";
import { ConnectionsView } from "./ConnectionsView";
import { applySnapshot, closeRows, emptyStore, pushSpark, rowOf, shownRows, type RawConnection, type Row } from "./model";

// Rendering is slow on a loaded machine; the timings are not what is tested.
vi.setConfig({ testTimeout: 30000 });

const conn = (id: string, over: Partial<RawConnection> & { host?: string; process?: string } = {}): RawConnection => ({
  id,
  metadata: { host: over.host ?? `${id}.example`, process: over.process ?? "curl", network: "tcp", type: "Mixed", sourceIP: "127.0.0.1", sourcePort: "50000" },
  rule: "Match",
  rulePayload: "",
  chains: ["DIRECT"],
  start: "2026-03-03T10:00:00Z",
  upload: 0,
  download: 0,
  ...over,
});
const snap = (...cs: RawConnection[]) => ({ uploadTotal: 10, downloadTotal: 20, connections: cs });

describe("connection rows", () => {
  it.each([
    [{ metadata: { process: "", host: "", destinationIP: "10.0.0.1" } }, { app: "unknown", host: "10.0.0.1" }],
    [{ metadata: { host: "", destinationIP: "" } }, { app: "unknown", host: "—" }],
    [{ metadata: { network: "udp", sourcePort: "x" } }, { net: "udp", sourcePort: 0 }],
    [{ metadata: { sourcePort: 443 } }, { net: "tcp", sourcePort: 443 }],
    [{ rule: "DomainSuffix", rulePayload: "test" }, { rule: "DomainSuffix,test" }],
    [{ chains: ["node-a", "auto", "Main"] }, { chain: ["Main", "auto", "node-a"] }],
    [{ start: "not a date" }, { start: 777 }],
  ] as [Partial<RawConnection>, Partial<Row>][])("%j gives %j", (c, want) => {
    expect(rowOf({ id: "a", ...c }, 777)).toMatchObject(want);
  });
});

describe("snapshots", () => {
  const rates = (elapsed: number, before: number, after: number) => {
    let s = applySnapshot(emptyStore(), snap(conn("a", { download: before, upload: before })), 10_000);
    s = applySnapshot(s, snap(conn("a", { download: after, upload: after })), 10_000 + elapsed);
    return [s.active[0].downloadSpeed, s.active[0].uploadSpeed];
  };
  it.each([
    [1000, 1000, 5000, 4000],
    [6000, 1000, 5000, 0],
    [5000, 0, 5000, 1000],
    [100, 1000, 2000, 4000],
    [1000, 5000, 1000, 0],
  ])("%i ms from %i to %i bytes is %i B/s", (elapsed, before, after, rate) => {
    expect(rates(elapsed, before, after)).toEqual([rate, rate]);
  });

  it("gives no rate to a connection first seen", () => {
    let s = applySnapshot(emptyStore(), snap(), 1000);
    s = applySnapshot(s, snap(conn("a", { download: 900 })), 2000);
    expect(s.active[0].downloadSpeed).toBe(0);
    expect(s.totals).toEqual({ up: 10, down: 20 });
  });

  it("hides a closed connection for 3 polls while it is still reported, then brings it back", () => {
    let s = applySnapshot(emptyStore(), snap(conn("a"), conn("b")), 1000);
    s = closeRows(s, ["a"]);
    expect(s.closed.map((r) => [r.id, r.isActive])).toEqual([["a", false]]);
    const seen: [string[], string[]][] = [];
    for (let i = 1; i <= 5; i++) {
      s = applySnapshot(s, snap(conn("a"), conn("b")), 1000 + i * 1000);
      seen.push([s.active.map((r) => r.id), s.closed.map((r) => r.id)]);
    }
    expect(seen).toEqual([
      [["b"], ["a"]],
      [["b"], ["a"]],
      [["b"], ["a"]],
      [["a", "b"], []],
      [["a", "b"], []],
    ]);
    expect(s.closing.size).toBe(0);
  });

  it("forgets the closing mark of a connection the engine no longer reports", () => {
    let s = applySnapshot(emptyStore(), snap(conn("a")), 1000);
    s = closeRows(s, ["a"]);
    s = applySnapshot(s, snap(), 2000);
    expect(s.closing.size).toBe(0);
    expect(closeRows(s, ["nope"])).toBe(s);
  });

  it("keeps the 80 newest of 85 endings, most recent first", () => {
    const ids = Array.from({ length: 85 }, (_, i) => `c${i}`);
    let s = applySnapshot(emptyStore(), snap(conn("old")), 0);
    s = applySnapshot(s, snap(), 1);
    s = applySnapshot(s, snap(...ids.map((id) => conn(id))), 2);
    s = applySnapshot(s, snap(), 3);
    expect(s.closed).toHaveLength(80);
    expect([s.closed[0].id, s.closed[79].id]).toEqual(["c0", "c79"]);
    expect(s.closed.every((r) => !r.isActive && r.downloadSpeed === 0)).toBe(true);
  });
});

describe("shown rows", () => {
  const rows = applySnapshot(
    emptyStore(),
    snap(conn("1", { host: "a.test" }), conn("2", { host: "b.test", chains: ["n1", "Main"] }), conn("3", { host: "a.test", process: "Zoom" })),
    1,
  ).active;
  it.each([
    ["direct", "desc", ["1", "3"]],
    ["   ", "asc", ["1", "3", "2"]],
    ["main", "asc", ["2"]],
    ["MIXED", "desc", ["2", "1", "3"]],
  ] as const)("search %j by host %s", (q, dir, want) => {
    expect(shownRows(rows, q, "host", dir).map((r) => r.id)).toEqual(want);
  });

  it("a sparkline keeps 24 distinct successive rates", () => {
    let p: number[] = [];
    for (const v of [1, 1, 2, 2, 3, ...Array.from({ length: 30 }, (_, i) => i + 10)]) p = pushSpark(p, v);
    expect(p).toHaveLength(24);
    expect(p.at(-1)).toBe(39);
    expect(pushSpark([5], 5)).toEqual([5]);
  });
});

let app: FakeApp;
let clock: FakeClock;
let conns: RawConnection[];
let connsSeen = 0;
function Conns() {
  connsSeen = useAppState().state.conns;
  return null;
}
beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  clock = new FakeClock();
  clock.t = Date.parse("2026-03-03T10:00:42Z");
  conns = [conn("dl1", { host: "one.test", download: 1000 }), conn("dl2", { host: "two.test", download: 500 })];
  app = installFakeApp({ kernel_api_connections: () => snap(...conns) });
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
        <Conns />
        <ConnectionsView clock={clock} />
      </AppStateProvider>
    </FeedbackProviders>,
  );
  await clock.advance(0);
}
const hosts = () => [...document.querySelectorAll(".cn-item .cn-host")].map((e) => e.textContent);

describe("connections view", () => {
  it("polls every second, shows rates and counts, moves an ended connection to Closed", async () => {
    await mount();
    expect(hosts()).toEqual(["one.test", "two.test"]);
    expect(connsSeen).toBe(2);
    expect(screen.getByText("42s ago", { selector: ".cn-item:first-child .cn-ago" })).toBeTruthy();
    conns = [conn("dl1", { host: "one.test", download: 5000 }), conn("dl2", { host: "two.test", download: 500 })];
    await clock.advance(1000);
    expect(app.count("kernel_api_connections")).toBe(2);
    expect(document.querySelector(".cn-rate")!.textContent).toBe("↑ 0 B/s ↓ 3.9 KB/s");
    conns = [conn("dl2", { host: "two.test", download: 500 })];
    await clock.advance(1000);
    expect(hosts()).toEqual(["two.test"]);
    await userEvent.click(screen.getByRole("tab", { name: /Closed/ }));
    expect(hosts()).toEqual(["one.test"]);
    expect(screen.getByRole("button", { name: /Clear history/ })).toBeTruthy();
  });

  it("pausing stops the polls, resuming polls at once; a failed poll empties the list", async () => {
    await mount();
    await userEvent.click(screen.getByRole("button", { name: "Pause" }));
    await clock.advance(3000);
    expect(app.count("kernel_api_connections")).toBe(1);
    app.answers.kernel_api_connections = () => Promise.reject("kernel state is stopped");
    await userEvent.click(screen.getByRole("button", { name: "Resume" }));
    await clock.advance(0);
    expect(app.count("kernel_api_connections")).toBe(2);
    expect(hosts()).toEqual([]);
    expect(connsSeen).toBe(0);
    expect(screen.getByText("No active connections")).toBeTruthy();
    await userEvent.click(screen.getByRole("tab", { name: /Closed/ }));
    expect(screen.getByText("No history")).toBeTruthy();
  });

  it("draws the first hundred rows and more on scrolling", async () => {
    conns = Array.from({ length: 150 }, (_, i) => conn(`c${i}`, { host: `h${String(i).padStart(3, "0")}.test` }));
    await mount();
    expect(hosts()).toHaveLength(100);
    expect(screen.getByTestId("conn-count").textContent).toBe("150");
    fireEvent.scroll(document.querySelector(".cn-card")!);
    expect(hosts()).toHaveLength(150);
  });

  it("draws no more cards than fill the card, in either layout, until scrolled", async () => {
    // 300 px: five cards of 60 px, or ten rows of 30 px; two more of each.
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("cn-card") ? 300 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("cn-item") ? 60 : this.classList.contains("cn-tr") ? 30 : 0;
    });
    conns = Array.from({ length: 150 }, (_, i) => conn(`c${i}`, { host: `h${String(i).padStart(3, "0")}.test` }));
    await mount();
    expect(hosts()).toHaveLength(7);
    await userEvent.click(screen.getByRole("button", { name: "Table view" }));
    expect(document.querySelectorAll(".cn-tr:not(.cn-th)")).toHaveLength(12);
    fireEvent.scroll(document.querySelector(".cn-card")!);
    expect(document.querySelectorAll(".cn-tr:not(.cn-th)")).toHaveLength(150);
  });

  it("starts no poll while the last one is unanswered", async () => {
    let answer: (v: unknown) => void = () => {};
    app.answers.kernel_api_connections = () => new Promise((r) => (answer = r));
    await mount();
    await clock.advance(5000);
    expect(app.count("kernel_api_connections")).toBe(1);
    clock.t += 2500;
    answer(snap(...conns));
    await clock.advance(0);
    expect(app.count("kernel_api_connections")).toBe(2);
    expect(hosts()).toEqual(["one.test", "two.test"]);
  });

  it("closing one hides it at once and toasts a failure under its scope", async () => {
    app.answers.kernel_api_connection_close = () => Promise.reject("no such connection");
    await mount();
    await userEvent.click(screen.getAllByRole("button", { name: "Close connection" })[0]);
    expect(app.argsOf("kernel_api_connection_close")).toEqual([{ id: "dl1" }]);
    await clock.advance(0);
    expect(hosts()).toEqual(["two.test"]);
    expect(screen.getByText("Failed to close connection")).toBeTruthy();
    expect(app.argsOf("ui_log_error")[0]).toMatchObject({ scope: "connections.closeAll" });
  });

  it("close all with a search asks about the matches and closes them one by one", async () => {
    conns = Array.from({ length: 10 }, (_, i) => conn(`c${i}`, { host: i < 3 ? `hit${i}.test` : `other${i}.test` }));
    app.answers.kernel_api_connection_close = ({ id }: { id: string }) => (id === "c1" ? Promise.reject("busy") : null);
    await mount();
    await userEvent.type(screen.getByPlaceholderText("Search by host / process / rule / proxy…"), "hit");
    expect(screen.getByTestId("conn-count").textContent).toBe("3 / 10");
    await userEvent.click(screen.getByRole("button", { name: /Close all/ }));
    const dialog = screen.getByRole("alertdialog");
    expect(dialog.textContent).toContain("This will drop 3 active connections");
    await userEvent.click(within(dialog).getByRole("button", { name: "Close all" }));
    await clock.advance(0);
    expect(app.argsOf("kernel_api_connection_close").map((a) => a.id).sort()).toEqual(["c0", "c1", "c2"]);
    expect(app.count("kernel_api_connections_close_all")).toBe(0);
    expect(screen.getByText("Some connections failed to close")).toBeTruthy();
    expect(screen.getByText("1 left open")).toBeTruthy();
    await userEvent.clear(screen.getByPlaceholderText("Search by host / process / rule / proxy…"));
    expect(hosts()).toHaveLength(7);
  });

  it("close all without a search uses the engine's close-all; a failure changes nothing", async () => {
    app.answers.kernel_api_connections_close_all = () => Promise.reject("kernel state is stopped");
    await mount();
    await userEvent.click(screen.getByRole("button", { name: /Close all/ }));
    await userEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Close all" }));
    await clock.advance(0);
    expect(hosts()).toHaveLength(2);
    expect(screen.getByText("Failed to close connection")).toBeTruthy();
    app.answers.kernel_api_connections_close_all = null;
    await userEvent.click(screen.getByRole("button", { name: /Close all/ }));
    await userEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Close all" }));
    await clock.advance(0);
    expect(hosts()).toHaveLength(0);
    expect(screen.getByText("Active connections closed")).toBeTruthy();
    await userEvent.click(screen.getByRole("tab", { name: /Closed/ }));
    await userEvent.click(screen.getByRole("button", { name: /Clear history/ }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.getByText("Closed connections cleared")).toBeTruthy();
    expect(hosts()).toHaveLength(0);
  });

  it("the drawer shows the row and closes it", async () => {
    conns = [conn("x", { host: "drawer.test", chains: ["node-a", "Main"], rule: "DomainSuffix", rulePayload: "test", download: 2048 })];
    await mount();
    await userEvent.click(screen.getByText("drawer.test"));
    const drawer = screen.getByRole("dialog");
    expect(drawer.textContent).toContain("● ACTIVE · 42s");
    expect(drawer.textContent).toContain("DomainSuffix,test");
    expect(drawer.textContent).toContain("Main › node-a");
    expect(drawer.textContent).toContain("2.0 KB");
    await userEvent.click(within(drawer).getByRole("button", { name: "Close connection" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(app.argsOf("kernel_api_connection_close")).toEqual([{ id: "x" }]);
  });

  it("the table shows the columns and compact times", async () => {
    await mount();
    await userEvent.click(screen.getByRole("button", { name: "Table view" }));
    expect(screen.getAllByRole("columnheader").map((c) => c.textContent)).toEqual(["Process", "Host", "Chain", "Protocol", "Rule", "Speed", "Traffic", "Duration"]);
    expect(screen.getAllByText("42s")).toHaveLength(2);
  });
});

describe("copying", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    Reflect.deleteProperty(document, "execCommand");
  });

  it("uses the asynchronous clipboard when there is one", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    expect(await copyText("a.test")).toBe(true);
    expect(writeText).toHaveBeenCalledWith("a.test");
  });

  it.each([
    ["missing", undefined],
    ["refused", { writeText: () => Promise.reject(new Error("NotAllowedError")) }],
  ])("falls back to the copy command when the clipboard is %s", async (_, clipboard) => {
    vi.stubGlobal("navigator", { ...navigator, clipboard });
    let copied = "";
    document.execCommand = vi.fn(() => {
      copied = document.querySelector("textarea")!.value;
      return true;
    });
    expect(await copyText("b.test")).toBe(true);
    expect(document.execCommand).toHaveBeenCalledWith("copy");
    expect(copied).toBe("b.test");
    expect(document.querySelector("textarea")).toBeNull();
  });

  it("the drawer's Copy shows its check mark through the fallback", async () => {
    vi.stubGlobal("navigator", { ...navigator, clipboard: undefined });
    document.execCommand = vi.fn(() => true);
    await mount();
    await userEvent.click(screen.getByText("one.test"));
    const btn = within(screen.getByRole("dialog")).getByRole("button", { name: "Copy" });
    await userEvent.click(btn);
    expect(btn.textContent).toBe("✓");
    await clock.advance(1200);
    expect(btn.textContent).toBe("⧉");
  });
});

void act;
