import { execFileSync } from "node:child_process";
import { afterEach, describe, expect, it } from "vitest";
import * as commands from "./commands";
import { COMMANDS, type CommandName } from "./commands";
import { NOT_YET_IN_APP } from "./missing";
import { Client, setClient, type Transport } from "./transport";

class Recorder implements Transport {
  calls: [string, Record<string, unknown>][] = [];
  async invoke(cmd: string, args: Record<string, unknown>) {
    this.calls.push([cmd, args]);
    return null;
  }
  onEvent() {}
}

function record() {
  const t = new Recorder();
  setClient(new Client(t));
  return t;
}
afterEach(() => setClient(null));

describe("command wrappers", () => {
  it("cover the table once each, sending exactly the table's keys", async () => {
    const t = record();
    const wrappers = Object.entries(commands).filter(
      ([k, v]) => typeof v === "function" && k !== "argsFor" && !k.startsWith("window") && k !== "appVersion" && k !== "openUrl",
    );
    for (const [, fn] of wrappers) await (fn as (...a: unknown[]) => Promise<unknown>)("a", "b", "c");
    const sent = t.calls.map(([cmd, args]) => [cmd, Object.keys(args)]);
    const table = Object.entries(COMMANDS).map(([n, keys]) => [n, [...keys]]);
    expect(sent.sort()).toEqual(table.sort());
    expect(Object.keys(COMMANDS)).toHaveLength(96);
  });

  it.each([
    ["optional values go out as null", () => commands.resourcesReadProvider("geo"), "resources_read_provider", { name: "geo", query: null, limit: null }],
    ["no name updates all", () => commands.resourcesUpdateGeo(), "resources_update_geo", { name: null }],
    ["takeover_clear ends no session unless asked", () => commands.takeoverClear("tun"), "takeover_clear", { kind: "tun", endSession: false }],
    ["camelCase keys", () => commands.subscriptionBootstrap(true), "subscription_bootstrap", { freshLogin: true }],
    ["no arguments: empty object", () => commands.kernelStatus(), "kernel_status", {}],
  ])("%s", async (_, run, cmd, args) => {
    const t = record();
    await run();
    expect(t.calls).toEqual([[cmd, args]]);
  });
});

// The application's own table, written by its dump program.
const DUMP = process.env.TAMRIX_COMMAND_TABLE_DUMP;

describe.skipIf(!DUMP)("contract with the application's command table", () => {
  const app = DUMP ? (JSON.parse(execFileSync(DUMP, { encoding: "utf8" })) as { name: string; args: string[] }[]) : [];
  const byName = new Map(app.map((c) => [c.name, c.args]));

  it("every command the page uses that the application has takes the same keys in the same order", () => {
    const mismatched = Object.entries(COMMANDS)
      .filter(([n]) => byName.has(n))
      .filter(([n, keys]) => JSON.stringify(byName.get(n)) !== JSON.stringify(keys))
      .map(([n, keys]) => `${n}: page ${JSON.stringify(keys)}, application ${JSON.stringify(byName.get(n))}`);
    expect(mismatched).toEqual([]);
  });

  it("every command the application has has its wrapper on the page", () => {
    expect(app.map((c) => c.name).filter((n) => !(n in COMMANDS))).toEqual([]);
  });

  it("every command the application lacks is on the list of those still to come", () => {
    const lacking = (Object.keys(COMMANDS) as CommandName[]).filter((n) => !byName.has(n));
    expect(lacking.filter((n) => !NOT_YET_IN_APP.includes(n))).toEqual([]);
    expect(NOT_YET_IN_APP.filter((n) => !(n in COMMANDS))).toEqual([]);
  });
});
