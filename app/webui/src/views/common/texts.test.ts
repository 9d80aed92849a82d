// The views' texts: every English text pinned by key, the number of texts
// per namespace, and Chinese beside each one.
import { describe, expect, it } from "vitest";
import i18n, { resources } from "../../i18n";

function leaves(o: Record<string, unknown>, prefix = ""): string[] {
  return Object.entries(o).flatMap(([k, v]) => (v && typeof v === "object" ? leaves(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`]));
}
const res = resources();

const PINNED: Record<string, Record<string, string>> = {
  logs: {
    "toolbar.type.label": "TYPE",
    "toolbar.type.all": "All types",
    "toolbar.type.conn": "Connection (CONN)",
    "toolbar.type.dns": "DNS",
    "toolbar.type.sys": "System (SYS)",
    "toolbar.level.label": "LEVEL",
    "toolbar.level.all": "All levels",
    "toolbar.search.placeholder": "Search message / type",
    "toolbar.clear": "Clear",
    "stream.live": "STREAMING",
    "stream.liveTitle": "Pause log stream",
    "stream.paused": "PAUSED",
    "stream.pausedTitle": "Resume log stream",
    "stream.silent": "SILENT",
    "stream.silentTitle": "Kernel log level is silent — nothing is logged. Adjust it in Settings → Core",
    "stream.offline": "OFFLINE",
    "stream.offlineTitle": "Log stream not connected — reconnects when the kernel is back",
    "empty.noLogs": "No matching logs",
    "empty.noSubscription": "No logs available",
    "clear.confirmTitle": "Clear logs?",
    "clear.confirmMessage": "{{count}} log entries will be removed. The kernel will continue appending new entries.",
    "clear.confirmButton": "Clear",
    "clear.toast": "View cleared",
    "clear.toastSub": "{{count}} entries",
  },
};

// Words that read the same in both languages.
const FIXED: Record<string, string[]> = {
  logs: ["stream.live", "stream.paused", "stream.silent", "stream.offline", "toolbar.type.dns"],
};

describe.each(Object.keys(PINNED))("the %s texts", (ns) => {
  it("are exactly the pinned English texts", () => {
    const en = res["en-US"][ns];
    expect(leaves(en).sort()).toEqual(Object.keys(PINNED[ns]).sort());
    for (const [k, v] of Object.entries(PINNED[ns])) expect(i18n.getResource("en-US", ns, k), k).toBe(v);
  });

  it("have a Chinese text for every key, translated unless fixed", () => {
    for (const k of Object.keys(PINNED[ns])) {
      const base = k.replace(/_(one|other)$/, "");
      const zh = i18n.getResource("zh-CN", ns, base) ?? i18n.getResource("zh-CN", ns, k);
      expect(typeof zh, k).toBe("string");
      const placeholders = (s: string) => [...s.matchAll(/{{(\w+)}}/g)].map((m) => m[1]).sort();
      expect(placeholders(zh), k).toEqual(placeholders(PINNED[ns][k]));
      if ((FIXED[ns] ?? []).includes(k)) expect(zh, k).toBe(PINNED[ns][k]);
      else if (/[a-z]{3}/i.test(PINNED[ns][k].replace(/{{\w+}}/g, ""))) expect(zh, k).not.toBe(PINNED[ns][k]);
    }
  });
});

it.each([
  ["logs", 24],
])("the %s namespace holds %i texts", (ns, n) => {
  expect(leaves(res["en-US"][ns])).toHaveLength(n);
});
