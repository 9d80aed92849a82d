import { afterEach, describe, expect, it, vi } from "vitest";
import { setClient } from "../ipc/transport";
import { installFakeApp } from "../test/fakeApp";
import { BUILTIN, configurationBootstrap, envDefaults, normalizeDns, overrideVariable, sectionsToSeed, seedDefaults, UI_SECTIONS } from "./defaults";

afterEach(() => {
  setClient(null);
  vi.restoreAllMocks();
});

describe("envDefaults", () => {
  it.each([
    ["DNS", "fakeIpRange", "VELTRANE_CONFIG_DNS_FAKE_IP_RANGE"],
    ["SNIFFER", "parsePureIP", "VELTRANE_CONFIG_SNIFFER_PARSE_PURE_IP"],
    ["KELVAN", "mixedPort", "VELTRANE_CONFIG_KELVAN_MIXED_PORT"],
    ["TUN", "mtu", "VELTRANE_CONFIG_TUN_MTU"],
  ])("%s.%s is overridden by %s", (s, f, v) => expect(overrideVariable(s, f)).toBe(v));

  it.each([
    ["a boolean", "tun", { VELTRANE_CONFIG_TUN_AUTO_ROUTE: " FALSE " }, "autoRoute", false],
    ["a comma list, trimmed, empties dropped", "dns", { VELTRANE_CONFIG_DNS_FAKE_IP_FILTER: "+.a.com, +.b.com,," }, "fakeIpFilter", ["+.a.com", "+.b.com"]],
    ["a JSON array as it parses", "dns", { VELTRANE_CONFIG_DNS_FAKE_IP_FILTER: ' ["x", 1, null]' }, "fakeIpFilter", ["x", 1, null]],
    ["a text untrimmed", "kelvan", { VELTRANE_CONFIG_KELVAN_MIXED_PORT: " 7890" }, "mixedPort", " 7890"],
    ["no override for resources", "resources", { VELTRANE_CONFIG_RESOURCES_PROVIDERS: "a" }, "providers", []],
  ])("%s", (_, section, env, field, want) => {
    expect(envDefaults(section as never, env)[field]).toEqual(want);
  });

  it.each([
    ["yes for a boolean", { VELTRANE_CONFIG_TUN_AUTO_ROUTE: "yes" }, "autoRoute", true, /VELTRANE_CONFIG_TUN_AUTO_ROUTE: expected "true" or "false", got "yes"; keeping hardcoded default/],
    ["a JSON object for a list", { VELTRANE_CONFIG_TUN_EXCLUDE_UID: '{"a":1}' }, "excludeUid", [], /expected a JSON array, got object/],
    ["broken JSON for a list", { VELTRANE_CONFIG_TUN_EXCLUDE_UID: "[1," }, "excludeUid", [], /VELTRANE_CONFIG_TUN_EXCLUDE_UID: .*keeping hardcoded default/],
  ])("%s warns and keeps the built-in value", (_, env, field, want, warning) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(envDefaults("tun", env)[field]).toEqual(want);
    expect(String(warn.mock.calls[0][0])).toMatch(warning);
    expect(String(warn.mock.calls[0][0])).toMatch(/^\[envDefaults\] /);
  });
});

describe("seeding", () => {
  it("an empty document seeds all six sections with their defaults, in order", () => {
    const s = sectionsToSeed({ version: 1 });
    expect(s.map((x) => x.name)).toEqual([...UI_SECTIONS]);
    expect(s[1].value).toEqual(BUILTIN.tun);
  });

  it("a stored section lacking one field gains only that field; stored values win", () => {
    const tun: Record<string, unknown> = { ...BUILTIN.tun, stack: "system" };
    delete tun.excludeUidRange;
    const doc: Record<string, unknown> = Object.fromEntries(UI_SECTIONS.map((n) => [n, BUILTIN[n]]));
    doc.tun = tun;
    expect(sectionsToSeed(doc)).toEqual([{ name: "tun", value: { ...tun, excludeUidRange: [] } }]);
  });

  it("keys present with null count as present; a non-object counts as empty", () => {
    const nulls = Object.fromEntries(Object.keys(BUILTIN.dns).map((k) => [k, null]));
    const doc: Record<string, unknown> = Object.fromEntries(UI_SECTIONS.map((n) => [n, BUILTIN[n]]));
    doc.dns = nulls;
    doc.sniffer = "garbage";
    expect(sectionsToSeed(doc)).toEqual([{ name: "sniffer", value: BUILTIN.sniffer }]);
  });

  it("persists once, never throws, and the bootstrap goes on after a failure", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let app = installFakeApp({ config_load: () => Promise.reject("invalid settings json: x") });
    await configurationBootstrap();
    expect(app.count("config_seed_sections")).toBe(0);
    expect(app.count("config_bootstrap")).toBe(1);
    expect(warn).toHaveBeenCalledWith("[seedDefaults] configLoad failed; skipping seed", "invalid settings json: x");

    app = installFakeApp({ config_load: { version: 1 }, config_seed_sections: () => Promise.reject("disk full") });
    await configurationBootstrap();
    expect(app.argsOf("config_seed_sections")[0].sections).toHaveLength(6);
    expect(app.count("config_bootstrap")).toBe(1);
    expect(warn).toHaveBeenLastCalledWith("[seedDefaults] persisting section defaults failed", "disk full");

    app = installFakeApp({ config_load: Object.fromEntries(UI_SECTIONS.map((n) => [n, BUILTIN[n]])) });
    await seedDefaults();
    expect(app.count("config_seed_sections")).toBe(0);
  });
});

describe("normalizeDns", () => {
  it("turns the resolver fields into lists of texts and leaves the rest", () => {
    expect(
      normalizeDns({ nameserver: " a.example ,, b.example ", proxyNs: ["x", 1, null, "y"], fallback: 5, enhanced: "fakeip" }),
    ).toEqual({ nameserver: ["a.example", "b.example"], proxyNs: ["x", "y"], fallback: [], enhanced: "fakeip" });
  });
});
