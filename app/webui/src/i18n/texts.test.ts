import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n, { NAMESPACES, resources } from "./index";

function leaves(o: Record<string, unknown>, prefix = ""): string[] {
  return Object.entries(o).flatMap(([k, v]) =>
    v && typeof v === "object" ? leaves(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`],
  );
}
const res = resources();

describe("resources", () => {
  it("hold every namespace in both languages with the same keys", () => {
    for (const lang of ["en-US", "zh-CN"]) expect(Object.keys(res[lang]).sort()).toEqual([...NAMESPACES].sort());
    for (const ns of NAMESPACES) {
      const en = leaves(res["en-US"][ns]).sort();
      const zh = leaves(res["zh-CN"][ns]).sort();
      // English alone has plural forms of the option count.
      const plural = (k: string) => (ns === "proxies" && /^group\.optionCount(_one|_other)?$/.test(k) ? "group.optionCount" : k);
      expect([...new Set(zh.map(plural))], ns).toEqual([...new Set(en.map(plural))]);
    }
  });

  it("give the shell its 55 texts", () => {
    expect(leaves(res["en-US"].shell)).toHaveLength(55);
  });

  it.each([
    ["shell:nav.proxies", "Nodes"],
    ["shell:nav.rules", "Routing"],
    ["shell:sidebar.brand.collapse", "Collapse sidebar"],
    ["shell:sidebar.brand.expand", "Expand sidebar"],
    ["shell:sidebar.status.noNode", "No node selected"],
    ["shell:topbar.switchToLight", "Switch to light"],
    ["shell:topbar.switchToDark", "Switch to dark"],
    ["shell:titlebar.fullscreen", "Toggle fullscreen"],
    ["shell:signOut.message", "This will end your encrypted session and clear local credentials."],
    ["shell:quit.title", "Quit TAMRIX?", { appName: "TAMRIX" }],
    ["shell:quit.messageIdle", "Quitting will stop the kernel process."],
    ["shell:quit.messageConnected", "Quitting will disconnect the proxy, restore system network settings, and stop the kernel."],
    ["shell:quit.detail", "HK 01 · 3 active connections", { nodeName: "HK 01", count: 3 }],
    ["shell:quit.stopping", "Stopping kernel…"],
    ["shell:quit.disconnectingSub", "restoring system network"],
    ["common:humanError.kernelIdle", "Core is not running"],
    ["common:humanError.server", "Server temporarily unavailable"],
    ["common:opener.failed", "Couldn't open your browser"],
    ["common:devMode.enabled", "Developer mode enabled"],
    ["common:confirm.hint", "Esc to cancel · Enter to confirm"],
    ["common:confirm.hintDanger", "Esc to cancel · click a button to confirm"],
    ["common:task.committed", "ok · committed"],
    ["common:appVersion", "TAMRIX · Desktop"],
    ["notices:kernel.failed", "Kernel failed to start"],
    ["notices:config.tunRestoreFailed", "Applied, but TUN couldn't be restored — re-enable it to reconnect"],
    ["notices:config.hotReloaded", "Hot-reloaded"],
  ] as [string, string, Record<string, unknown>?][])("%s is %j in English", (key, text, vars) => {
    expect(i18n.getFixedT("en-US")(key, vars)).toBe(text);
  });

  it("insert placeholders as given, without HTML escaping", () => {
    expect(i18n.getFixedT("en-US")("shell:quit.detail", { nodeName: "<b>A&B</b>", count: 1 })).toBe("<b>A&B</b> · 1 active connections");
  });

  it("fall back to Chinese, then to the key", async () => {
    i18n.addResource("zh-CN", "common", "onlyChinese", "中文");
    expect(i18n.getFixedT("en-US")("common:onlyChinese")).toBe("中文");
    expect(i18n.getFixedT("en-US")("common:no.such.key")).toBe("no.such.key");
  });
});

describe("language detection", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.resetModules();
  });
  afterEach(() => {
    localStorage.clear();
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it.each([
    [null, ["zh-TW"], "zh-CN"],
    [null, ["zh-HK", "en-US"], "zh-CN"],
    [null, ["fr-FR"], "zh-CN"],
    [null, ["en-GB"], "en-US"],
    ["en-US", ["zh-CN"], "en-US"],
    ["zh-CN", ["en-US"], "zh-CN"],
  ])("stored %s, browser %j: %s, written back", async (stored, browser, want) => {
    if (stored) localStorage.setItem("veltrane.language", stored);
    vi.stubGlobal("navigator", { ...navigator, languages: browser, language: browser[0] });
    const mod = await import("./index");
    expect(mod.currentLanguage()).toBe(want);
    expect(localStorage.getItem("veltrane.language")).toBe(want);
  });
});
