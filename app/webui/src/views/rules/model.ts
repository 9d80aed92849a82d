// What the rules view computes from the application's records: line
// parsing, display rows, filters, sorting, the counter and the apply form.
export const DEFAULT_RULES_LIMIT = 2000;
export const RULE_SET_LIMIT = 200;
export const SEARCH_DELAY_MS = 200;
export const TMP_PREFIX = "tmp-";

export interface CustomRule {
  id: string;
  ruleType: string;
  value: string;
  target: string;
  enabled: boolean;
  flags: string[];
}
export interface CustomRules {
  masterEnabled: boolean;
  rules: CustomRule[];
}
export interface SubscriptionRules {
  masterEnabled: boolean;
  disabledLines: string[];
}
export interface DefaultRulesAnswer {
  available: boolean;
  total: number;
  matched: number;
  truncated: boolean;
  lastSyncedMs: number | null;
  master: boolean;
  disabledLines: string[];
  rules: { index: number; line: string; normalizedLine: string }[];
  systemRules: string[];
}
export interface RuleSetAnswer {
  available: boolean;
  total: number;
  matched: number;
  truncated: boolean;
  rules: { index: number; line: string }[];
}
export interface ProviderInfo {
  name: string;
  kind: "file" | "http" | string;
  url?: string | null;
  path?: string | null;
  behavior?: string | null;
  intervalSecs?: number | null;
  rulesCount: number | null;
  sizeBytes?: number | null;
  modifiedMs?: number | null;
}
export interface Progress {
  name: string;
  downloaded: number;
  total: number | null;
}

export type Action = "PROXY" | "DIRECT" | "REJECT" | "REJECT-DROP" | "PASS" | "—";
export interface Row {
  type: string;
  value: string;
  action: Action;
  group: string;
  ord: number;
  id?: string;
  enabled?: boolean;
  flags?: string[];
  line?: string;
}

export const FIXED_ACTIONS = ["DIRECT", "REJECT", "REJECT-DROP", "PASS"] as const;
export const ACTIONS = ["PROXY", "DIRECT", "REJECT", "REJECT-DROP", "PASS"] as const;
export const FILTERS = ["all", "PROXY", "DIRECT", "REJECT"] as const;
export type Filter = (typeof FILTERS)[number];

export const TYPE_GROUPS: { key: string; types: string[] }[] = [
  { key: "domain", types: ["DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-WILDCARD", "DOMAIN-REGEX", "GEOSITE"] },
  { key: "ip", types: ["IP-CIDR", "IP-CIDR6", "IP-SUFFIX", "IP-ASN", "GEOIP"] },
  { key: "srcIp", types: ["SRC-GEOIP", "SRC-IP-ASN", "SRC-IP-CIDR", "SRC-IP-SUFFIX"] },
  { key: "port", types: ["DST-PORT", "SRC-PORT", "IN-PORT"] },
  { key: "inbound", types: ["IN-TYPE", "IN-USER", "IN-NAME"] },
  { key: "process", types: ["PROCESS-NAME", "PROCESS-NAME-WILDCARD", "PROCESS-NAME-REGEX", "PROCESS-PATH", "PROCESS-PATH-WILDCARD", "PROCESS-PATH-REGEX"] },
  { key: "other", types: ["UID", "NETWORK", "DSCP", "RULE-SET", "MATCH"] },
  { key: "logical", types: ["AND", "OR", "NOT", "SUB-RULE"] },
];
export const IP_TYPES = new Set(["IP-CIDR", "IP-CIDR6", "IP-SUFFIX", "IP-ASN", "GEOIP"]);
export const LOGICAL_TYPES = new Set(["AND", "OR", "NOT", "SUB-RULE"]);
export const NETWORKS = ["tcp", "udp"];

export const PLACEHOLDERS: Record<string, string> = {
  DOMAIN: "example.com",
  "DOMAIN-SUFFIX": "example.com",
  "DOMAIN-KEYWORD": "keyword",
  "DOMAIN-WILDCARD": "*.example.com",
  "DOMAIN-REGEX": "^(.+\\.)?example\\.com$",
  GEOSITE: "category-ads",
  "IP-CIDR": "192.168.0.0/16",
  "IP-CIDR6": "fe80::/10",
  "IP-SUFFIX": "8.8.8.0/24",
  "IP-ASN": "13335",
  GEOIP: "CN",
  "SRC-GEOIP": "CN",
  "SRC-IP-ASN": "13335",
  "SRC-IP-CIDR": "192.168.0.0/24",
  "SRC-IP-SUFFIX": "192.168.0.0/24",
  "SRC-PORT": "1024-65535",
  "IN-PORT": "7890",
  "IN-TYPE": "HTTP",
  "IN-USER": "admin",
  "IN-NAME": "mixed-in",
  "PROCESS-NAME": "curl",
  "PROCESS-NAME-WILDCARD": "*firefox*",
  "PROCESS-NAME-REGEX": "^firefox(-bin)?$",
  "PROCESS-PATH": "/usr/bin/curl",
  "PROCESS-PATH-WILDCARD": "*/bin/curl",
  "PROCESS-PATH-REGEX": "^/Applications/.*",
  UID: "1000",
  DSCP: "0-63",
  AND: "((DOMAIN-SUFFIX,example.com),(NETWORK,udp))",
  OR: "((DOMAIN,example.com),(DOMAIN-SUFFIX,example.org))",
  NOT: "((DOMAIN,example.com))",
  "SUB-RULE": "(DOMAIN-SUFFIX,example.com)",
};
// DST-PORT's example is a text of the namespace ("443 or 1000-2000").
export const placeholderFor = (type: string, t: (k: string) => string) =>
  type === "DST-PORT" ? t("valuePlaceholder.DST-PORT") : (PLACEHOLDERS[type] ?? "—");

export function targetToAction(target: string | null | undefined): { action: Action; group: string } {
  const t = target ?? "";
  if ((FIXED_ACTIONS as readonly string[]).includes(t)) return { action: t as Action, group: "—" };
  if (t === "—" || t === "") return { action: "—", group: "—" };
  if (t === "PROXY") return { action: "PROXY", group: "—" };
  return { action: "PROXY", group: t };
}

export function actionToTarget(action: string, group: string | null | undefined): string {
  if ((FIXED_ACTIONS as readonly string[]).includes(action)) return action;
  if (action === "—") return "DIRECT";
  if (!group || group === "—") return "PROXY";
  return group;
}

// The balanced parenthesised expression starting at `from`, or null.
function balanced(s: string, from: number): { text: string; end: number } | null {
  let depth = 0;
  for (let i = from; i < s.length; i++) {
    if (s[i] === "(") depth++;
    else if (s[i] === ")") {
      depth--;
      if (depth === 0) return { text: s.slice(from, i + 1), end: i + 1 };
    }
  }
  return null;
}

export function parseRuleLine(line: string): { type: string; value: string; target: string } {
  const comma = line.indexOf(",");
  if (comma < 0) return { type: line.trim(), value: "—", target: "—" };
  const type = line.slice(0, comma).trim();
  const rest = line.slice(comma + 1);
  if (type === "MATCH") return { type, value: "—", target: rest.split(",")[0].trim() || "—" };
  if (LOGICAL_TYPES.has(type)) {
    const open = rest.indexOf("(");
    const b = open >= 0 ? balanced(rest, open) : null;
    if (!b) return { type, value: rest.trim(), target: "—" };
    const target = rest
      .slice(b.end)
      .split(",")
      .map((f) => f.trim())
      .find((f) => f !== "");
    return { type, value: b.text, target: target ?? "—" };
  }
  const fields = rest.split(",").map((f) => f.trim());
  return { type, value: fields[0], target: fields[1] || "—" };
}

export function lineRow(line: string, ord: number): Row {
  const p = parseRuleLine(line);
  return { type: p.type, value: p.value, ...targetToAction(p.target), ord, line };
}

export function setLineRow(line: string, ord: number): Row {
  const comma = line.indexOf(",");
  if (comma < 0) return { type: "—", value: line, action: "—", group: "—", ord };
  return { type: line.slice(0, comma).trim(), value: line.slice(comma + 1).trim(), action: "—", group: "—", ord };
}

export const customRow = (r: CustomRule, ord: number): Row => ({
  type: r.ruleType,
  value: r.value,
  ...targetToAction(r.target),
  ord,
  id: r.id,
  enabled: r.enabled,
  flags: r.flags,
});

export const passesFilter = (row: Row, filter: Filter) => filter === "all" || row.action === filter;

export function customPasses(row: Row, filter: Filter, search: string): boolean {
  if (!passesFilter(row, filter)) return false;
  const q = search.toLowerCase();
  if (!q) return true;
  return row.value.toLowerCase().includes(q) || row.type.toLowerCase().includes(q) || row.group.toLowerCase().includes(q);
}

export type SortKey = "ord" | "type" | "value" | "action" | "group";
export interface Sort {
  key: SortKey;
  dir: "asc" | "desc";
}
const collator = new Intl.Collator("zh", { numeric: true, sensitivity: "base" });

export function nextSort(cur: Sort | null, key: SortKey): Sort | null {
  if (!cur || cur.key !== key) return { key, dir: "asc" };
  return cur.dir === "asc" ? { key, dir: "desc" } : null;
}

export function sortRows(rows: Row[], sort: Sort | null): Row[] {
  if (!sort) return rows;
  const k = sort.key;
  const sign = sort.dir === "asc" ? 1 : -1;
  return [...rows].sort((a, b) => sign * (k === "ord" ? a.ord - b.ord : collator.compare(String(a[k]), String(b[k]))));
}

export function counterText(p: {
  active: boolean;
  customTotal: number;
  customShown: number;
  defaults: DefaultRulesAnswer | null;
  subscriptionShown: number;
  filter: Filter;
  providers: ProviderInfo[];
  reads: Record<string, RuleSetAnswer | undefined>;
  t: (k: string, o?: Record<string, unknown>) => string;
}): string {
  const setTotal = p.providers.reduce((n, x) => n + (x.rulesCount ?? 0), 0);
  const total = p.customTotal + (p.defaults?.total ?? 0) + setTotal;
  if (!p.active) return p.t("toolbar.summary", { total, count: p.providers.length });
  const setShown = p.providers.reduce((n, x) => n + (x.rulesCount !== null ? (p.reads[x.name]?.matched ?? 0) : 0), 0);
  const shown = p.customShown + (p.filter === "all" ? (p.defaults?.matched ?? 0) : p.subscriptionShown) + setShown;
  return `≈ ${shown} / ${total}`;
}

const ruleJson = (c: CustomRules) =>
  JSON.stringify({
    masterEnabled: c.masterEnabled,
    rules: c.rules.map((r) => ({ id: r.id, ruleType: r.ruleType, value: r.value, target: r.target, enabled: r.enabled, flags: r.flags })),
  });
const sameSet = (a: Iterable<string>, b: Iterable<string>) => {
  const x = new Set(a);
  const y = new Set(b);
  return x.size === y.size && [...x].every((v) => y.has(v));
};

export function isDirty(p: {
  loaded: CustomRules;
  draft: CustomRules;
  loadedMaster: boolean;
  draftMaster: boolean;
  loadedDisabled: Iterable<string>;
  draftDisabled: Iterable<string>;
}): boolean {
  return ruleJson(p.loaded) !== ruleJson(p.draft) || p.loadedMaster !== p.draftMaster || !sameSet(p.loadedDisabled, p.draftDisabled);
}

export function applyArgs(draft: CustomRules, master: boolean, disabled: Iterable<string>): [CustomRules, SubscriptionRules] {
  return [
    { masterEnabled: draft.masterEnabled, rules: draft.rules.map((r) => ({ ...r, id: r.id.startsWith(TMP_PREFIX) ? "" : r.id })) },
    { masterEnabled: master, disabledLines: [...disabled] },
  ];
}

// Counter for temporary ids, for the page's lifetime.
let tmpCounter = 0;
export function newRule(p: { type: string; value: string; action: string; group: string; flags: string[] }): CustomRule {
  tmpCounter += 1;
  const value = p.type === "MATCH" ? "" : p.type === "NETWORK" ? p.value.trim() || "tcp" : p.value.trim();
  return {
    id: `${TMP_PREFIX}${tmpCounter}`,
    ruleType: p.type,
    value,
    target: actionToTarget(p.action, p.group),
    enabled: true,
    flags: IP_TYPES.has(p.type) ? [...p.flags] : [],
  };
}

export const canAdd = (type: string, value: string) => type === "MATCH" || (type === "NETWORK" ? value.trim() || "tcp" : value.trim()) !== "";

// The composer's group choices: "—" and the subscription's groups without
// the built-in ones, each once.
export function groupOptions(groups: string[]): string[] {
  const out = ["—"];
  for (const g of groups) if (g !== "PROXY" && g !== "AUTO" && !out.includes(g)) out.push(g);
  return out;
}

export function percent(p: Progress | undefined): number | null {
  if (!p || !p.total || p.total <= 0) return null;
  return Math.min(100, (p.downloaded / p.total) * 100);
}

// Splits a text at its first case-insensitive occurrence of the search,
// for drawing the match as its own text node.
export function splitMatch(text: string, search: string, caseSensitive = false): [string, string, string] | null {
  if (!search) return null;
  const i = caseSensitive ? text.indexOf(search) : text.toLowerCase().indexOf(search.toLowerCase());
  if (i < 0) return null;
  return [text.slice(0, i), text.slice(i, i + search.length), text.slice(i + search.length)];
}
