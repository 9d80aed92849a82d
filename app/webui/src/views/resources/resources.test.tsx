import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../../feedback/FeedbackProviders";
import i18n from "../../i18n";
import { setClient } from "../../ipc/transport";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { canUpdateAllProviders, failureDetail, ResourcesPage } from "./ResourcesPage";

vi.setConfig({ testTimeout: 30000 });

const geo = [
  { name: "geoip.orbisdb", desc: "GeoIP · OrbisDB", exists: true, sizeBytes: 2048, modifiedMs: Date.now() - 3 * 3600_000 },
  { name: "ASN.mmdb", desc: "ASN · MaxMind", exists: false, sizeBytes: null, modifiedMs: null },
  { name: "geosite.dat", desc: "GeoSite", exists: true, sizeBytes: 4096, modifiedMs: Date.now() - 120_000 },
];
const fileOnly = [
  { name: "l1", kind: "file", path: "/x/l1.list", behavior: "domain", intervalSecs: 0, rulesCount: 3, sizeBytes: 30, modifiedMs: null },
  { name: "l2", kind: "file", path: "/x/l2.list", behavior: null, intervalSecs: 0, rulesCount: null, sizeBytes: null, modifiedMs: null },
];
const http = { name: "remote", kind: "http", url: "http://127.0.0.1:9/r.list", behavior: "classical", intervalSecs: 3600, rulesCount: null, sizeBytes: null, modifiedMs: null };

let app: FakeApp;
beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  app = installFakeApp({ resources_inventory: { geo, providers: fileOnly, proxyGroups: [] } });
});
afterEach(() => {
  cleanup();
  setClient(null);
});
const mount = () =>
  render(
    <FeedbackProviders>
      <ResourcesPage />
    </FeedbackProviders>,
  );

describe("external resources", () => {
  it("Update all stays disabled with file rule sets only", async () => {
    expect(canUpdateAllProviders(fileOnly)).toBe(false);
    expect(canUpdateAllProviders([...fileOnly, http])).toBe(true);
    mount();
    const btn = (await screen.findByRole("button", { name: "Update all" })) as HTMLButtonElement;
    expect(btn.disabled).toBe(true);
    expect(btn.title).toBe("No HTTP-type rule sets in the current subscription");
    expect(screen.getByText("Show in Finder")).toBeTruthy();
    expect(screen.getByText("(file missing)")).toBeTruthy();
  });

  it("an all-update with two failures toasts the count and one line each, and takes the new inventory", async () => {
    let finish!: (v: unknown) => void;
    app.answers.resources_update_geo = () => new Promise((r) => (finish = r));
    mount();
    const all = (await screen.findByRole("button", { name: "Update all Geo" })) as HTMLButtonElement;
    // Disabled until the inventory has come: a click before that does nothing.
    await waitFor(() => expect(all.disabled).toBe(false));
    fireEvent.click(all);
    await screen.findByText("Updating…");
    // A record without a total shows no percentage.
    act(() => app.push("resources:geo-progress", { name: "geosite.dat", downloaded: 100, total: null }));
    act(() => app.push("resources:geo-progress", { name: "geoip.orbisdb", downloaded: 1024, total: 4096 }));
    const row = (n: string) => document.querySelector(`[data-geo="${n}"]`) as HTMLElement;
    await waitFor(() => expect(row("geoip.orbisdb").querySelector("[data-age]")!.textContent).toBe("25%"));
    expect(row("geoip.orbisdb").querySelector("[data-size]")!.textContent).toBe("1.0 KB / 4.0 KB");
    expect(row("geosite.dat").querySelector("[data-age]")!.textContent).toBe("2m ago");
    const fresh = geo.map((g) => (g.name === "geoip.orbisdb" ? { ...g, sizeBytes: 8192, modifiedMs: Date.now() } : g));
    await act(async () =>
      finish({ inventory: { geo: fresh, providers: fileOnly, proxyGroups: [] }, failures: [{ name: "ASN.mmdb", message: "404" }, { name: "geosite.dat", message: "timeout" }] }),
    );
    await screen.findByText("2 updates failed");
    expect(screen.getByText((_, el) => el?.className === "toast-sub" && el.textContent === "ASN.mmdb: 404\ngeosite.dat: timeout")).toBeTruthy();
    expect(row("geoip.orbisdb").querySelector("[data-size]")!.textContent).toBe("8.0 KB");
    expect(row("geoip.orbisdb").querySelector("[data-age]")!.textContent).toBe("just now");
    expect(failureDetail([{ name: "a", message: "b" }])).toBe("a: b");
  });

  it("a rejected update toasts Update failed and reads the inventory again; the work directory opens by its key", async () => {
    app.answers.resources_update_providers = () => Promise.reject({ kind: "Network", message: "connection refused" });
    app.answers.open_app_dir = () => Promise.reject({ kind: "Io", message: "no opener" });
    app.answers.resources_inventory = { geo, providers: [...fileOnly, http], proxyGroups: [] };
    mount();
    const row = await waitFor(() => {
      const el = document.querySelector('[data-ruleset="remote"] button.rs-icon') as HTMLButtonElement | null;
      if (!el) throw new Error("no row yet");
      return el;
    });
    expect(document.querySelectorAll('[data-ruleset="l1"] button.rs-icon')).toHaveLength(0);
    fireEvent.click(row);
    await screen.findByText("Update failed");
    expect(app.count("resources_inventory")).toBe(2);
    expect(document.querySelector('[data-detail="remote"]')).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show in Finder" }));
    await screen.findByText("Cannot open work directory");
    expect(app.argsOf("open_app_dir")).toEqual([{ key: "work" }]);
  });

  it("a rule set's detail reads after the search settles and reports a missing copy", async () => {
    app.answers.resources_inventory = { geo, providers: [...fileOnly, http], proxyGroups: [] };
    app.answers.resources_read_provider = (a: { name: string; query: string }) =>
      a.name === "l2"
        ? { available: false, total: 0, matched: 0, truncated: false, rules: [] }
        : { available: true, total: 3, matched: a.query ? 1 : 3, truncated: false, rules: a.query ? [{ index: 1, line: "DOMAIN,<i>b</i>.test" }] : [] };
    mount();
    const l2 = await waitFor(() => {
      const el = document.querySelector('[data-ruleset="l2"] [role="button"]') as HTMLElement | null;
      if (!el) throw new Error("no row yet");
      return el;
    });
    expect(l2.querySelector(".rs-count strong")!.textContent).toBe("—");
    fireEvent.keyDown(l2, { key: "Enter" });
    await screen.findByText("Core has not downloaded this rule set yet — click refresh or wait for the first pull");
    fireEvent.click(document.querySelector('[data-ruleset="l1"] [role="button"]')!);
    await screen.findByText("3 rules total");
    const box = document.querySelectorAll<HTMLInputElement>('[data-detail="l1"] input')[0];
    fireEvent.change(box, { target: { value: "<i>" } });
    await screen.findByText("1 / 3 matched");
    const hit = document.querySelector('[data-detail="l1"] .rl-hit')!;
    expect(hit.textContent).toBe("<i>");
    expect(document.querySelector('[data-detail="l1"] i')).toBeNull();
    expect(app.argsOf("resources_read_provider").filter((a) => a.name === "l1").map((a) => a.query)).toEqual(["", "<i>"]);
  });
});
