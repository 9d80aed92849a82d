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
  connections: {
    "tabs.active": "Active",
    "tabs.closed": "Closed",
    "totals.upload": "↑ Total",
    "totals.download": "↓ Total",
    "toolbar.pause": "Pause",
    "toolbar.resume": "Resume",
    "toolbar.viewList": "List view",
    "toolbar.viewTable": "Table view",
    "toolbar.closeAll": "Close all",
    "toolbar.clearHistory": "Clear history",
    "filter.placeholder": "Search by host / process / rule / proxy…",
    "filter.sortLabel": "Sort",
    "filter.sortAsc": "Ascending",
    "filter.sortDesc": "Descending",
    "filter.countAll": "{{count}}",
    "filter.countFiltered": "{{filtered}} / {{total}}",
    "sort.downloadSpeed": "Download speed",
    "sort.uploadSpeed": "Upload speed",
    "sort.download": "Downloaded",
    "sort.upload": "Uploaded",
    "sort.time": "Start time",
    "sort.host": "Host",
    "sort.app": "Process",
    "columns.process": "Process",
    "columns.host": "Host",
    "columns.chain": "Chain",
    "columns.protocol": "Protocol",
    "columns.rule": "Rule",
    "columns.speed": "Speed",
    "columns.traffic": "Traffic",
    "columns.duration": "Duration",
    "actions.closeConn": "Close connection",
    "actions.removeHistory": "Remove from history",
    "actions.closePanel": "Close panel",
    "actions.deleteRecord": "Delete record",
    "actions.copy": "Copy",
    "toast.closedActive": "Active connections closed",
    "toast.clearedClosed": "Closed connections cleared",
    "toast.count": "{{count}}",
    "toast.closeError": "Failed to close connection",
    "toast.closePartialFail": "Some connections failed to close",
    "toast.closeFailCount": "{{count}} left open",
    "closeAllConfirm.title": "Close all active connections?",
    "closeAllConfirm.message": "This will drop {{count}} active connections — ongoing downloads or calls may be interrupted.",
    "closeAllConfirm.confirm": "Close all",
    "empty.noMatch.title": "No matching connections",
    "empty.noMatch.sub": "Try adjusting your search",
    "empty.noActive.title": "No active connections",
    "empty.noActive.sub": "Connections will appear here when apps make requests",
    "empty.noHistory.title": "No history",
    "empty.noHistory.sub": "Closed connections are kept here, up to 80",
    "empty.noSubscription": "No connections available",
    "detail.groups.target": "Target",
    "detail.groups.routing": "Routing",
    "detail.groups.local": "Local",
    "detail.groups.traffic": "Traffic",
    "detail.groups.time": "Time",
    "detail.keys.host": "Host",
    "detail.keys.protocol": "Protocol",
    "detail.keys.rule": "Rule",
    "detail.keys.chain": "Chain",
    "detail.keys.sourceIP": "Source IP",
    "detail.keys.sourcePort": "Source port",
    "detail.keys.downloaded": "Downloaded",
    "detail.keys.uploaded": "Uploaded",
    "detail.keys.downSpeed": "Down speed",
    "detail.keys.upSpeed": "Up speed",
    "detail.keys.started": "Started",
    "detail.keys.duration": "Duration",
    "timeAgo.seconds": "{{count}}s ago",
    "timeAgo.minutes": "{{count}}m ago",
    "timeAgo.hours": "{{count}}h ago",
    "timeAgo.days": "{{count}}d ago",
    "timeAgoCompact.seconds": "{{count}}s",
    "timeAgoCompact.minutes": "{{count}}m",
    "timeAgoCompact.hours": "{{count}}h",
    "timeAgoCompact.days": "{{count}}d",
  },
  proxies: {
    "toolbar.searchPlaceholder": "Search node / type / group",
    "toolbar.sortLabel": "Sort",
    "toolbar.groupLabel": "Group",
    "toolbar.testAll": "Test All",
    "toolbar.testingAll": "Testing…",
    "group.all": "All",
    "group.optionCount_one": "{{count}} node",
    "group.optionCount_other": "{{count}} nodes",
    "empty.noNodes": "No nodes available",
    "list.loading": "Waiting for kernel…",
    "list.totalNodes_one": "{{count}} node",
    "list.totalNodes_other": "{{count}} nodes",
    "list.filtered": "{{shown}} / {{total}} nodes · {{tag}}",
    "auto.label": "Auto Select",
    "auto.labelScoped": "Auto · {{tag}}",
    "auto.subtitle": "Kernel picks fastest · now {{current}}",
    "auto.subtitleScoped": "Fastest within {{tag}} · now {{current}}",
    "auto.subtitleScopedPreview": "Fastest within {{tag}} · best in group {{current}}",
    "auto.subtitleNoPick": "Kernel picks the fastest node",
    "auto.subtitleNoTwin": "No scoped auto for this group yet; tap to use global auto",
    "auto.kernelExit": "Now using: {{name}}",
    "auto.active": "Active",
    "node.testTitle": "Test this node's latency",
    "latency.testing": "Testing",
    "latency.untested": "—",
    "latency.timeout": "Timeout",
    "toast.selectFailed": "Failed to switch node",
    "toast.selectAutoFailed": "Failed to switch to auto-select",
    "toast.testAllDoneTitle": "Test complete",
    "toast.testAllDone_one": "{{count}} node responded",
    "toast.testAllDone_other": "{{count}} nodes responded",
    "toast.testAllFailed": "Latency test failed",
    "toast.testOneFailed": "Latency test failed",
    "sort.default.label": "Default",
    "sort.default.hint": "Panel order",
    "sort.ping.label": "Latency",
    "sort.ping.hint": "Fastest first",
    "sort.ping.hintDisabled": "Test first",
    "sort.name.label": "Name",
    "sort.name.hint": "A → Z",
  },
};

// Words that read the same in both languages.
const FIXED: Record<string, string[]> = {
  connections: ["filter.countAll", "filter.countFiltered", "toast.count"],
  proxies: ["latency.untested", "sort.name.hint"],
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
  ["connections", 77],
  ["proxies", 40],
])("the %s namespace holds %i texts", (ns, n) => {
  expect(leaves(res["en-US"][ns])).toHaveLength(n);
});
