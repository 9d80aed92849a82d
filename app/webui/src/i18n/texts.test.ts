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
      expect(zh, ns).toEqual(en);
    }
  });

  // 56 of the shell itself and the fatal message of the page's error boundary.
  it("give the shell its 57 texts", () => {
    expect(leaves(res["en-US"].shell)).toHaveLength(57);
  });

  // Every English text the screens quote, exactly as written, template and all.
  it.each([
    ["shell:nav.dashboard", "Dashboard"],
    ["shell:nav.proxies", "Nodes"],
    ["shell:nav.profiles", "Subscription"],
    ["shell:nav.rules", "Routing"],
    ["shell:nav.connections", "Connections"],
    ["shell:nav.stats", "Stats"],
    ["shell:nav.logs", "Logs"],
    ["shell:nav.settings", "Settings"],
    ["shell:nav.account", "Account"],
    ["shell:sidebar.section.general", "General"],
    ["shell:sidebar.section.account", "Account"],
    ["shell:sidebar.brand.collapse", "Collapse sidebar"],
    ["shell:sidebar.brand.expand", "Expand sidebar"],
    ["shell:sidebar.brand.version", "v{{version}}"],
    ["shell:sidebar.status.connected", "Connected"],
    ["shell:sidebar.status.notConnected", "Not connected"],
    ["shell:sidebar.status.noNode", "No node selected"],
    ["shell:sidebar.status.ms", "ms"],
    ["shell:sidebar.status.orb", "Connection status"],
    ["shell:sidebar.signOut", "Sign out"],
    ["shell:topbar.connect", "Connect"],
    ["shell:topbar.disconnect", "Disconnect"],
    ["shell:topbar.connecting", "Connecting"],
    ["shell:topbar.disconnecting", "Disconnecting"],
    ["shell:topbar.switchToLight", "Switch to light"],
    ["shell:topbar.switchToDark", "Switch to dark"],
    ["shell:titlebar.close", "Close"],
    ["shell:titlebar.minimize", "Minimize"],
    ["shell:titlebar.fullscreen", "Toggle fullscreen"],
    ["shell:signOut.title", "Sign out?"],
    ["shell:signOut.message", "This will end your encrypted session and clear local credentials."],
    ["shell:signOut.message2", "You will need to sign in again."],
    ["shell:signOut.confirm", "Sign out"],
    ["shell:signOut.cancel", "Cancel"],
    ["shell:quit.title", "Quit {{appName}}?"],
    ["shell:quit.messageConnected", "Quitting will disconnect the proxy, restore system network settings, and stop the kernel."],
    ["shell:quit.messageIdle", "Quitting will stop the kernel process."],
    ["shell:quit.detail_one", "{{nodeName}} · {{count}} active connection"],
    ["shell:quit.detail_other", "{{nodeName}} · {{count}} active connections"],
    ["shell:quit.confirm", "Quit"],
    ["shell:quit.cancel", "Cancel"],
    ["shell:quit.disconnecting", "Disconnecting…"],
    ["shell:quit.disconnectingSub", "restoring system network"],
    ["shell:quit.disconnected", "Disconnected"],
    ["shell:quit.stopping", "Stopping kernel…"],
    ["shell:quit.stoppingSub", "shutting down core"],
    ["shell:quit.stopped", "Stopped"],

    ["common:appVersion", "TAMRIX · Desktop"],
    ["common:language.zh-CN", "简体中文"],
    ["common:language.en-US", "English"],
    ["common:humanError.kernelIdle", "Core is not running"],
    ["common:humanError.timeout", "Request timed out"],
    ["common:humanError.server", "Server temporarily unavailable"],
    ["common:humanError.network", "Network connection failed"],
    ["common:opener.failed", "Couldn't open your browser"],
    ["common:opener.failedSub", "Check your default browser setting and try again"],
    ["common:devMode.enabled", "Developer mode enabled"],
    ["common:toast.region", "Notifications"],
    ["common:toast.close", "Close"],
    ["common:toast.failed", "Operation failed"],
    ["common:toast.done", "Done"],
    ["common:confirm.title", "Confirm action"],
    ["common:confirm.message", "This cannot be undone. Continue?"],
    ["common:confirm.hintDanger", "Esc to cancel · click a button to confirm"],
    ["common:confirm.hint", "Esc to cancel · Enter to confirm"],
    ["common:confirm.cancel", "Cancel"],
    ["common:confirm.delete", "Delete"],
    ["common:confirm.confirm", "Confirm"],
    ["common:task.restarting", "Restarting core…"],
    ["common:task.restartingSub", "restart core"],
    ["common:task.done", "Done"],
    ["common:task.failed", "Operation failed"],
    ["common:task.committed", "ok · committed"],
    ["common:task.aborted", "aborted"],
    ["common:task.tag", " CORE"],

    ["notices:kernel.failed", "Kernel failed to start"],
    ["notices:kernel.failedSub", "kernel failed"],
    ["notices:kernel.recovered", "Kernel recovered"],
    ["notices:kernel.recoveredSub", "kernel running"],
    ["notices:config.applied", "Config applied"],
    ["notices:config.tunRestoreFailed", "Applied, but TUN couldn't be restored — re-enable it to reconnect"],
    ["notices:config.restarted", "Kernel restarted"],
    ["notices:config.hotReloaded", "Hot-reloaded"],
    ["notices:config.applyFailed", "Failed to apply config"],
    ["notices:config.reloadFailed", "Kernel reload failed"],

    ["settings:controls.delete", "Delete"],
    ["settings:controls.deleteConfirm", "Delete: {{name}}?"],
    ["settings:credentials.username", "Username"],
    ["settings:credentials.password", "Password"],
    ["settings:credentials.newUser", "+ New username"],
    ["settings:credentials.newPass", "+ Password"],
    ["settings:credentials.show", "Show password"],
    ["settings:credentials.hide", "Hide password"],
    ["settings:credentials.removeTitle", "Remove credential?"],
    ["settings:credentials.removeMessage", "Are you sure you want to remove this credential?"],
    ["settings:credentials.emptyUser", "(empty username)"],
    ["settings:credentials.remove", "Remove"],
    ["settings:credentials.noneBefore", "No credentials set — inbound HTTP / SOCKS will "],
    ["settings:credentials.noneBold", "require no authentication"],
    ["settings:credentials.noneAfter", ". It is recommended to add at least one when LAN sharing is enabled."],
    ["settings:exclusion.count_one", "{{count}} entry"],
    ["settings:exclusion.count_other", "{{count}} entries"],
    ["settings:exclusion.entries_one", "{{count}} entry"],
    ["settings:exclusion.entries_other", "{{count}} entries"],
    ["settings:exclusion.interfaces", "Local interfaces"],
    ["settings:exclusion.ruleSets", "Configured rule sets"],
    ["settings:exclusion.filter", "Filter…"],
    ["settings:exclusion.selected", "Selected"],
    ["settings:exclusion.noMatches", "No matches"],
    ["settings:exclusion.noAddress", "No address"],
    ["settings:exclusion.addManually", "Add manually"],
    ["settings:exclusion.common", "Common"],
  ])("%s is %j in English", (key, text) => {
    const [ns, path] = key.split(":");
    expect(i18n.getResource("en-US", ns, path)).toBe(text);
  });

  it.each([
    ["shell:quit.title", { appName: "TAMRIX" }, "Quit TAMRIX?"],
    ["shell:quit.detail", { nodeName: "HK 01", count: 3 }, "HK 01 · 3 active connections"],
    ["shell:sidebar.brand.version", { version: "1.4.0" }, "v1.4.0"],
    ["settings:exclusion.count", { count: 1 }, "1 entry"],
    ["settings:exclusion.count", { count: 0 }, "0 entries"],
    ["settings:controls.deleteConfirm", { name: "*.lan" }, "Delete: *.lan?"],
  ] as [string, Record<string, unknown>, string][])("%s with %j reads %j", (key, vars, text) => {
    expect(i18n.getFixedT("en-US")(key, vars)).toBe(text);
  });

  it("insert placeholders as given, without HTML escaping", () => {
    expect(i18n.getFixedT("en-US")("shell:quit.detail", { nodeName: "<b>A&B</b>", count: 1 })).toBe("<b>A&B</b> · 1 active connection");
  });

  it("fall back to Chinese, then to the key", async () => {
    i18n.addResource("zh-CN", "common", "onlyChinese", "中文");
    expect(i18n.getFixedT("en-US")("common:onlyChinese")).toBe("中文");
    expect(i18n.getFixedT("en-US")("common:no.such.key")).toBe("no.such.key");
  });
});

// Every text that counts something, with the values its screen passes:
// English says "1 rule" but "0 rules" and "2 rules"; Chinese has one form.
// "#" stands for the count; [English one, English other, Chinese].
const COUNT_TEXTS: [string, (n: number) => Record<string, unknown>, string, string, string][] = [
  ["account:devices.lastSeen.days", (n) => ({ count: n }), "# day ago", "# days ago", "# 天前"],
  ["auth:login.lockMinutes", (n) => ({ count: n }), "# minute", "# minutes", "# 分钟"],
  ["connections:closeAllConfirm.message", (n) => ({ count: n }), "This will drop # active connection — ongoing downloads or calls may be interrupted.", "This will drop # active connections — ongoing downloads or calls may be interrupted.", "将断开 # 个活跃连接，正在进行的下载或通话可能会中断。"],
  ["logs:clear.confirmMessage", (n) => ({ count: n }), "# log entry will be removed. The kernel will continue appending new entries.", "# log entries will be removed. The kernel will continue appending new entries.", "将移除 # 条日志。内核会继续追加新的日志。"],
  ["logs:clear.toastSub", (n) => ({ count: n }), "# entry", "# entries", "# 条"],
  ["notices:subscription.suspension.hours", (n) => ({ count: n }), "Expected recovery in about # hour. ", "Expected recovery in about # hours. ", "预计约 # 小时后恢复。"],
  ["profiles:meta.linesCount", (n) => ({ count: n }), "# line", "# lines", "# 行"],
  ["profiles:meta.proxies", (n) => ({ count: n }), "# proxy", "# proxies", "# 个代理"],
  ["profiles:meta.rulesCount", (n) => ({ count: n }), "# rule", "# rules", "# 条规则"],
  ["proxies:group.optionCount", (n) => ({ count: n }), "# node", "# nodes", "# 个节点"],
  ["proxies:list.totalNodes", (n) => ({ count: n }), "# node", "# nodes", "# 个节点"],
  ["proxies:list.filtered", (n) => ({ shown: 0, total: n, count: n, tag: "HK" }), "0 / # node · HK", "0 / # nodes · HK", "0 / # 个节点 · HK"],
  ["proxies:toast.testAllDone", (n) => ({ count: n }), "# node responded", "# nodes responded", "# 个节点有响应"],
  ["rules:toolbar.summary", (n) => ({ total: n, count: 1 }), "# rule · 1 rule set", "# rules · 1 rule set", "# 条规则 · 1 个规则集"],
  ["rules:toolbar.summary", (n) => ({ total: 1, count: n }), "1 rule · # rule set", "1 rule · # rule sets", "1 条规则 · # 个规则集"],
  ["rules:sidebar.rulesCount", (n) => ({ count: n }), "# rule", "# rules", "# 条规则"],
  ["rules:custom.sub", (n) => ({ count: n }), "# rule · local · matched first by core", "# rules · local · matched first by core", "# 条规则 · 本地 · 内核优先匹配"],
  ["rules:subscription.rulesCount", (n) => ({ count: n }), "# rule", "# rules", "# 条规则"],
  ["rules:ruleSet.rulesCount", (n) => ({ count: n }), "# rule", "# rules", "# 条规则"],
  ["rules:ruleSet.matchesTruncated", (n) => ({ matched: 0, total: n, count: n }), "0 / # match · narrow search to see more", "0 / # matches · narrow search to see more", "0 / # 条匹配 · 缩小搜索范围以查看更多"],
  ["rules:ruleSet.loadedByCore", (n) => ({ count: n }), "# rule loaded by core", "# rules loaded by core", "内核已加载 # 条规则"],
  ["settings:exclusion.count", (n) => ({ count: n }), "# entry", "# entries", "# 项"],
  ["settings:exclusion.entries", (n) => ({ count: n }), "# entry", "# entries", "# 条"],
  ["settings:dirty.count", (n) => ({ count: n }), "# section", "# sections", "# 个分区"],
  ["settings:save.writingSub", (n) => ({ count: n }), "# section · writing config", "# sections · writing config", "# 个分区 · writing config"],
  ["settings:resources.rules", (n) => ({ count: n }), "rule", "rules", "条规则"],
  ["settings:resources.totalRules", (n) => ({ count: n, total: n.toLocaleString() }), "# rule total", "# rules total", "共 # 条规则"],
  ["settings:resources.updateFailedCount", (n) => ({ count: n }), "# update failed", "# updates failed", "# 项更新失败"],
  ["shell:quit.detail", (n) => ({ nodeName: "HK 01", count: n }), "HK 01 · # active connection", "HK 01 · # active connections", "HK 01 · # 个活动连接"],
];

describe("count texts", () => {
  it.each(COUNT_TEXTS.flatMap(([key, vars, one, other, zh]) => [0, 1, 2, 25].flatMap((n) => [
    ["en-US", key, n, vars(n), (n === 1 ? one : other).replace("#", String(n))],
    ["zh-CN", key, n, vars(n), zh.replace("#", String(n))],
  ])) as [string, string, number, Record<string, unknown>, string][])("%s %s with %i reads its plural form", (lang, key, _n, vars, text) => {
    expect(i18n.getFixedT(lang)(key, vars)).toBe(text);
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
