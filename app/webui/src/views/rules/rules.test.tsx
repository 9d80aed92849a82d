import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../../feedback/FeedbackProviders";
import i18n from "../../i18n";
import { setClient } from "../../ipc/transport";
import { subscriptionBlocked } from "../../shell/registry";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import {
  actionToTarget,
  applyArgs,
  canAdd,
  counterText,
  customPasses,
  customRow,
  groupOptions,
  isDirty,
  lineRow,
  newRule,
  nextSort,
  parseRuleLine,
  setLineRow,
  sortRows,
  splitMatch,
  targetToAction,
  type Row,
} from "./model";
import { RulesView } from "./RulesView";

vi.setConfig({ testTimeout: 30000 });

describe("rule lines", () => {
  it.each([
    ["MATCH,Proxy", { type: "MATCH", value: "—", target: "Proxy" }],
    ["MATCH", { type: "MATCH", value: "—", target: "—" }],
    ["DOMAIN-SUFFIX, example.com , DIRECT", { type: "DOMAIN-SUFFIX", value: "example.com", target: "DIRECT" }],
    ["IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", { type: "IP-CIDR", value: "10.0.0.0/8", target: "DIRECT" }],
    ["GEOIP,CN", { type: "GEOIP", value: "CN", target: "—" }],
    ["SUB-RULE,(NETWORK,tcp),sub-a", { type: "SUB-RULE", value: "(NETWORK,tcp)", target: "sub-a" }],
    ["AND,((DOMAIN,a.com),(NETWORK,udp)),REJECT", { type: "AND", value: "((DOMAIN,a.com),(NETWORK,udp))", target: "REJECT" }],
    ["OR,((DOMAIN,a.com),(DOMAIN,b.com)), ,Main", { type: "OR", value: "((DOMAIN,a.com),(DOMAIN,b.com))", target: "Main" }],
    // Unbalanced: the whole remainder is the value and there is no target.
    ["AND,((DOMAIN,a.com),(NETWORK,udp),DIRECT", { type: "AND", value: "((DOMAIN,a.com),(NETWORK,udp),DIRECT", target: "—" }],
    ["NOT,DOMAIN,a.com", { type: "NOT", value: "DOMAIN,a.com", target: "—" }],
    ["  just-a-word  ", { type: "just-a-word", value: "—", target: "—" }],
  ])("%s", (line, want) => expect(parseRuleLine(line)).toEqual(want));

  it("rule-set lines split at the first comma only", () => {
    expect(setLineRow("DOMAIN-SUFFIX, a.com,extra", 1)).toMatchObject({ type: "DOMAIN-SUFFIX", value: "a.com,extra", action: "—", group: "—" });
    expect(setLineRow("+.example.org", 2)).toMatchObject({ type: "—", value: "+.example.org" });
  });
});

describe("targets and actions", () => {
  it.each([
    ["DIRECT", "DIRECT", "—"],
    ["REJECT", "REJECT", "—"],
    ["REJECT-DROP", "REJECT-DROP", "—"],
    ["PASS", "PASS", "—"],
    ["—", "—", "—"],
    ["", "—", "—"],
    ["PROXY", "PROXY", "—"],
    ["Main", "PROXY", "Main"],
    ["🇯🇵 Tokyo", "PROXY", "🇯🇵 Tokyo"],
  ])("%s → %s / %s", (target, action, group) => expect(targetToAction(target)).toEqual({ action, group }));

  it.each([
    ["DIRECT", "Main", "DIRECT"],
    ["REJECT-DROP", "—", "REJECT-DROP"],
    ["—", "Main", "DIRECT"],
    ["PROXY", "—", "PROXY"],
    ["PROXY", "", "PROXY"],
    ["PROXY", "Main", "Main"],
  ])("%s + %s → %s", (action, group, target) => expect(actionToTarget(action, group)).toBe(target));
});

describe("composer records", () => {
  it("MATCH stores an empty value and PROXY without a group", () => {
    const r = newRule({ type: "MATCH", value: "ignored", action: "PROXY", group: "—", flags: ["no-resolve"] });
    expect(r).toMatchObject({ ruleType: "MATCH", value: "", target: "PROXY", enabled: true, flags: [] });
    expect(r.id).toMatch(/^tmp-\d+$/);
  });
  it("ids count up, values are trimmed, no-resolve only on IP types, NETWORK defaults to tcp", () => {
    const a = newRule({ type: "IP-CIDR", value: " 10.0.0.0/8 ", action: "DIRECT", group: "—", flags: ["no-resolve"] });
    const b = newRule({ type: "DOMAIN", value: "a.com", action: "PROXY", group: "Main", flags: ["no-resolve"] });
    const c = newRule({ type: "NETWORK", value: "", action: "REJECT", group: "—", flags: [] });
    expect(Number(b.id.slice(4))).toBe(Number(a.id.slice(4)) + 1);
    expect(a).toMatchObject({ value: "10.0.0.0/8", target: "DIRECT", flags: ["no-resolve"] });
    expect(b).toMatchObject({ target: "Main", flags: [] });
    expect(c.value).toBe("tcp");
  });
  it.each([
    ["MATCH", "", true],
    ["DOMAIN", "  ", false],
    ["DOMAIN", "a", true],
    ["NETWORK", "", true],
  ])("add enabled for %s %j: %s", (type, value, ok) => expect(canAdd(type, value)).toBe(ok));
  it("group choices drop the built-in names and repeats", () => {
    expect(groupOptions(["PROXY", "Main", "AUTO", "Main", "Streaming"])).toEqual(["—", "Main", "Streaming"]);
  });
  it("apply sends temporary ids empty and the disabled set as a list", () => {
    const draft = { masterEnabled: false, rules: [{ id: "tmp-3", ruleType: "DOMAIN", value: "a", target: "DIRECT", enabled: true, flags: [] }, { id: "r9", ruleType: "DOMAIN", value: "b", target: "DIRECT", enabled: false, flags: [] }] };
    const [c, s] = applyArgs(draft, true, new Set(["MATCH,Main"]));
    expect(c.rules.map((r) => r.id)).toEqual(["", "r9"]);
    expect(draft.rules[0].id).toBe("tmp-3");
    expect(s).toEqual({ masterEnabled: true, disabledLines: ["MATCH,Main"] });
  });
  it("dirty compares the records and the disabled sets as sets", () => {
    const rec = { masterEnabled: true, rules: [{ id: "a", ruleType: "DOMAIN", value: "x", target: "DIRECT", enabled: true, flags: [] }] };
    const base = { loaded: rec, draft: structuredClone(rec), loadedMaster: true, draftMaster: true, loadedDisabled: ["p", "q"], draftDisabled: ["q", "p"] };
    expect(isDirty(base)).toBe(false);
    expect(isDirty({ ...base, draftMaster: false })).toBe(true);
    expect(isDirty({ ...base, draftDisabled: ["p"] })).toBe(true);
    expect(isDirty({ ...base, draft: { ...rec, rules: [{ ...rec.rules[0], enabled: false }] } })).toBe(true);
  });
});

describe("filters, sorting and the counter", () => {
  const rows: Row[] = [
    customRow({ id: "1", ruleType: "DOMAIN-SUFFIX", value: "Item10.example", target: "Streaming", enabled: true, flags: [] }, 1),
    customRow({ id: "2", ruleType: "DOMAIN", value: "item2.example", target: "DIRECT", enabled: true, flags: [] }, 2),
    customRow({ id: "3", ruleType: "GEOIP", value: "CN", target: "REJECT", enabled: true, flags: [] }, 3),
  ];
  it("the action filter hides group targets under DIRECT; the search looks at value, type and group", () => {
    expect(rows.filter((r) => customPasses(r, "DIRECT", "")).map((r) => r.id)).toEqual(["2"]);
    expect(rows.filter((r) => customPasses(r, "all", "STREAM")).map((r) => r.id)).toEqual(["1"]);
    expect(rows.filter((r) => customPasses(r, "all", "geo")).map((r) => r.id)).toEqual(["3"]);
  });
  it("sorting cycles ascending, descending, off; texts compare numerically and without case", () => {
    let s = nextSort(null, "value");
    expect(sortRows(rows, s).map((r) => r.id)).toEqual(["3", "2", "1"]);
    s = nextSort(s, "value");
    expect(sortRows(rows, s).map((r) => r.id)).toEqual(["1", "2", "3"]);
    s = nextSort(s, "value");
    expect(s).toBeNull();
    expect(sortRows(rows, s)).toBe(rows);
    expect(nextSort({ key: "value", dir: "desc" }, "ord")).toEqual({ key: "ord", dir: "asc" });
  });
  it("counts with ≈ while a filter or search is active", () => {
    const t = (k: string, o?: Record<string, unknown>) => `${k}:${JSON.stringify(o)}`;
    const base = {
      customTotal: 3,
      customShown: 1,
      defaults: { total: 10, matched: 4 } as never,
      subscriptionShown: 2,
      providers: [
        { name: "a", kind: "http", rulesCount: 100 },
        { name: "b", kind: "file", rulesCount: null },
      ],
      reads: { a: { matched: 7 } as never, b: { matched: 99 } as never },
      t,
    };
    expect(counterText({ ...base, active: false, filter: "all" })).toBe('toolbar.summary:{"total":113,"count":2}');
    expect(counterText({ ...base, active: true, filter: "all" })).toBe("≈ 12 / 113");
    expect(counterText({ ...base, active: true, filter: "DIRECT" })).toBe("≈ 10 / 113");
  });
  it("the highlight splits at the first case-insensitive match", () => {
    expect(splitMatch("a<b>Example.com", "EXAMPLE")).toEqual(["a<b>", "Example", ".com"]);
    expect(splitMatch("abc", "")).toBeNull();
    expect(splitMatch("Abc", "abc", true)).toBeNull();
  });
  it("a subscription row keeps its parsed parts", () => {
    expect(lineRow("RULE-SET,ads,REJECT", 4)).toMatchObject({ type: "RULE-SET", value: "ads", action: "REJECT", group: "—", ord: 4 });
  });
});

// The view against a fake application.
let app: FakeApp;
const defaults = (over: Record<string, unknown> = {}) => ({
  available: true,
  total: 3,
  matched: 3,
  truncated: false,
  lastSyncedMs: null,
  master: true,
  disabledLines: [],
  rules: [
    { index: 0, line: "DOMAIN-SUFFIX,example.org,DIRECT", normalizedLine: "DOMAIN-SUFFIX,example.org,DIRECT" },
    { index: 1, line: "RULE-SET,remote,Main", normalizedLine: "RULE-SET,remote,Main" },
    { index: 2, line: "MATCH,Main", normalizedLine: "MATCH,Main" },
  ],
  systemRules: [],
  ...over,
});
const inventory = {
  geo: [],
  providers: [
    { name: "remote", kind: "http", url: "http://127.0.0.1/r.list", behavior: "classical", rulesCount: null, sizeBytes: null, modifiedMs: null },
    { name: "local", kind: "file", path: "/tmp/l.list", behavior: "domain", rulesCount: 2, sizeBytes: 40, modifiedMs: Date.now() },
  ],
  proxyGroups: ["PROXY", "Main", "Streaming"],
};

beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  subscriptionBlocked.set(false);
  app = installFakeApp({
    custom_rules_load: { masterEnabled: true, rules: [{ id: "c1", ruleType: "DOMAIN", value: "ads.example", target: "REJECT", enabled: true, flags: [] }] },
    resources_inventory: inventory,
    resources_read_default_rules: () => defaults(),
    resources_read_provider: (a: { query: string }) => ({ available: true, total: 2, matched: a.query ? 1 : 2, truncated: false, rules: [{ index: 0, line: "DOMAIN-SUFFIX,<b>local</b>.test" }] }),
  });
});
afterEach(() => {
  cleanup();
  setClient(null);
});

const mount = () =>
  render(
    <FeedbackProviders>
      <RulesView />
    </FeedbackProviders>,
  );
const need = (sel: string) => {
  const el = document.querySelector(sel) as HTMLElement | null;
  if (!el) throw new Error(`${sel} not shown yet`);
  return el;
};
const counter = () => document.querySelector("[data-counter]")!.textContent;

describe("rules view", () => {
  it("a blocked subscription shows the empty screen", () => {
    subscriptionBlocked.set(true);
    mount();
    expect(screen.getByText("No rules available")).toBeTruthy();
    expect(app.count("custom_rules_load")).toBe(0);
  });

  it("a MATCH rule reaches Apply with an empty id and value, and the stored id ends the pending change", async () => {
    app.answers.rules_apply = (a: { customRules: { masterEnabled: boolean; rules: { id: string }[] }; subscriptionRules: unknown }) => ({
      customRules: { ...a.customRules, rules: a.customRules.rules.map((r, i) => ({ ...r, id: r.id || `new${i}` })) },
      subscriptionRules: a.subscriptionRules,
    });
    mount();
    await screen.findByText("ads.example");
    expect(screen.queryByText("Unapplied changes")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add Rule" }));
    const composer = document.querySelector("[data-composer]") as HTMLElement;
    fireEvent.click(within(composer).getByRole("button", { name: "Type" }));
    fireEvent.click(screen.getByRole("button", { name: /Other/ }));
    fireEvent.click(screen.getByRole("option", { name: "MATCH" }));
    expect(screen.getByText("Catch-all · no value needed")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Add"));
    await screen.findByText("Unapplied changes");
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await waitFor(() => expect(screen.queryByText("Unapplied changes")).toBeNull());
    const [args] = app.argsOf("rules_apply") as { customRules: { rules: unknown[] } }[];
    expect(args.customRules.rules[1]).toEqual({ id: "", ruleType: "MATCH", value: "", target: "PROXY", enabled: true, flags: [] });
    expect(document.querySelector('[data-rule-id="new1"]')).toBeTruthy();
  });

  it("a subscription line switched off and on again leaves no pending change; MATCH is locked", async () => {
    mount();
    fireEvent.click(await screen.findByText("Default Rules"));
    const row = await waitFor(() => need('[data-line="DOMAIN-SUFFIX,example.org,DIRECT"]'));
    const sw = within(row).getByRole("switch");
    fireEvent.click(sw);
    await screen.findByText("Unapplied changes");
    fireEvent.click(within(document.querySelector('[data-line="DOMAIN-SUFFIX,example.org,DIRECT"]') as HTMLElement).getByRole("switch"));
    await waitFor(() => expect(screen.queryByText("Unapplied changes")).toBeNull());
    const match = within(document.querySelector('[data-line="MATCH,Main"]') as HTMLElement).getByRole("switch") as HTMLButtonElement;
    expect(match.disabled).toBe(true);
    expect(match.title).toBe("MATCH is the fallthrough rule and can't be disabled");
  });

  it("a search reads after the delay with the latest text only; rule sets without a copy are not read", async () => {
    mount();
    await waitFor(() => expect(counter()).toBe("6 rules · 2 rule sets"));
    const box = screen.getByPlaceholderText("Search domain / type / target — across all sources");
    fireEvent.change(box, { target: { value: "lo" } });
    fireEvent.change(box, { target: { value: "local" } });
    await waitFor(() => expect(counter()).toMatch(/^≈ /));
    await waitFor(() => expect(app.argsOf("resources_read_default_rules").at(-1)).toEqual({ query: "local", limit: 2000 }));
    const queries = app.argsOf("resources_read_default_rules").map((a) => a.query);
    expect(queries).not.toContain("lo");
    expect(app.argsOf("resources_read_provider").every((a) => a.name === "local")).toBe(true);
    // The rule-set line is drawn as text, its match a text node of its own.
    fireEvent.click(screen.getByText("local", { selector: ".rl-source-name" }));
    const hit = await waitFor(() => need('[data-panel="ruleset"] .rl-hit'));
    expect(hit.textContent).toBe("local");
    expect(document.querySelector('[data-panel="ruleset"] b.rl-hit, [data-panel="ruleset"] .rl-value b')).toBeNull();
    expect(hit.parentElement!.textContent).toBe("<b>local</b>.test");
  });

  it("a rule set's preview counts its row and the core's total each in its plural form", async () => {
    mount();
    fireEvent.click(await screen.findByText("local", { selector: ".rl-source-name" }));
    const foot = await waitFor(() => need('[data-panel="ruleset"] .rl-footer'));
    expect(foot.textContent).toContain("Preview sample 1 rule · 2 rules loaded by core");
  });

  it("a delete asks first; a failed Apply toasts the application's message and keeps the drafts", async () => {
    app.answers.rules_apply = () => Promise.reject({ kind: "Invalid", message: "rule value is required" });
    mount();
    const row = await waitFor(() => need('[data-rule-id="c1"]'));
    fireEvent.click(within(row).getByRole("button", { name: "Delete rule" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog.textContent).toContain("DOMAIN, ads.example");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(document.querySelector('[data-rule-id="c1"]')).toBeNull());
    expect(screen.getByText("No custom rules yet")).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "Apply" }));
    await screen.findByText("Failed to apply rules");
    expect(document.querySelector(".toast-error .toast-sub, .toast .toast-sub")!.textContent).toContain("rule value is required");
    expect(screen.getByText("Unapplied changes")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    await screen.findByText("ads.example");
    expect(screen.queryByText("Unapplied changes")).toBeNull();
  });

  it("the DIRECT filter hides group targets and counts with ≈", async () => {
    app.answers.custom_rules_load = {
      masterEnabled: true,
      rules: [
        { id: "g", ruleType: "DOMAIN", value: "grp.example", target: "Main", enabled: true, flags: [] },
        { id: "d", ruleType: "DOMAIN", value: "dir.example", target: "DIRECT", enabled: true, flags: [] },
      ],
    };
    mount();
    await screen.findByText("grp.example");
    fireEvent.click(screen.getByRole("radio", { name: "DIRECT" }));
    expect(screen.queryByText("grp.example")).toBeNull();
    expect(screen.getByText("dir.example")).toBeTruthy();
    expect(counter()).toMatch(/^≈ \d+ \/ \d+$/);
  });

  it("Download now shows progress, then toasts and takes the new inventory", async () => {
    let finish!: (v: unknown) => void;
    app.answers.resources_update_providers = () => new Promise((r) => (finish = r));
    mount();
    fireEvent.click(await screen.findByText("remote", { selector: ".rl-source-name" }));
    fireEvent.click(screen.getByRole("button", { name: "Download now" }));
    await screen.findByText("remote · Connecting…");
    act(() => app.push("resources:provider-progress", { name: "remote", downloaded: 512, total: 2048 }));
    await screen.findByText("512 B / 2.0 KB · 25%");
    expect((screen.getByRole("button", { name: "Downloading…" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () =>
      finish({ inventory: { ...inventory, providers: inventory.providers.map((p) => (p.name === "remote" ? { ...p, rulesCount: 2, sizeBytes: 30 } : p)) }, failures: [] }),
    );
    await screen.findByText("remote downloaded");
    await waitFor(() => expect(app.argsOf("resources_read_provider").some((a) => a.name === "remote")).toBe(true));
  });
});
