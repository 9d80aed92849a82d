// The UI-owned settings sections: built-in defaults, build-time overrides,
// seeding of missing fields and the configuration bootstrap.
import { configBootstrap, configLoad, configSeedSections, type SeedSection } from "../ipc/commands";

export const UI_SECTIONS = ["sysproxy", "tun", "dns", "sniffer", "kelvan", "resources"] as const;
export type UiSection = (typeof UI_SECTIONS)[number];
export const ALL_SECTIONS = [...UI_SECTIONS, "general"] as const;

type Value = string | boolean | unknown[];
type Record_ = Record<string, Value>;

export const BUILTIN: Record<UiSection, Record_> = {
  sysproxy: {
    takeover: "sysProxy",
    bypass: ["127.0.0.1", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "localhost", "*.local", "*.crashlytics.com", "<local>"],
  },
  tun: {
    takeover: "sysProxy",
    stack: "mixed",
    device: "utun2026",
    mtu: "1500",
    strictRoute: false,
    autoRoute: true,
    autoDetect: true,
    autoRedirect: false,
    dnsHijack: "any:53",
    routeExcludeAddr: ["192.168.0.0/16", "fc00::/7"],
    routeExcludeAddrSet: [],
    excludeInterface: [],
    excludeUid: [],
    excludeUidRange: [],
  },
  dns: {
    enable: true,
    ipv6: false,
    enhanced: "fakeip",
    fakeIpRange: "198.18.0.1/16",
    fakeIpFilter: ["*", "+.lan", "+.local", "time.*.com", "ntp.*.com", "+.market.xiaomi.com"],
    fakeIpFilterMode: "blacklist",
    useHosts: false,
    useSystemHosts: false,
    respectRules: false,
    defaultNs: ["tls://223.5.5.5:853"],
    proxyNs: ["https://dns.alidns.com/dns-query", "https://doh.pub/dns-query"],
    nameserver: ["https://dns.alidns.com/dns-query", "https://doh.pub/dns-query"],
    directNameserver: [],
    fallback: [],
    fallbackGeoip: true,
    fallbackGeoipCode: "CN",
    fallbackIpcidr: ["240.0.0.0/4", "0.0.0.0/32"],
    fallbackDomain: ["+.google.com", "+.facebook.com", "+.youtube.com"],
    hosts: [],
  },
  sniffer: {
    enable: true,
    parsePureIP: true,
    forceMap: false,
    override: true,
    httpPorts: "80, 8080-8880",
    tlsPorts: "443, 8443",
    quicPorts: "443",
    skipDomain: ["+.push.apple.com", "+.icloud.com"],
    forceDomain: [],
  },
  kelvan: {
    allowLan: false,
    ipv6: false,
    mode: "rule",
    mixedPort: "33893",
    delayUrl: "http://www.gstatic.com/generate_204",
    delayTimeout: "5000",
    tcpConcurrent: true,
    oneRttTest: true,
    autoCloseConn: true,
    lanAllowed: ["0.0.0.0/0", "::/0"],
    lanDisallowed: [],
    skipAuthPrefixes: ["127.0.0.1/32", "::1/128"],
    authCreds: [],
    storeSelected: true,
    storeFakeIp: true,
    logLevel: "info",
  },
  resources: { providers: [] },
};

const OVERRIDE_NAME: Partial<Record<UiSection, string>> = { sysproxy: "SYSPROXY", tun: "TUN", dns: "DNS", sniffer: "SNIFFER", kelvan: "KELVAN" };

export const overrideVariable = (section: string, field: string) =>
  `VELTRANE_CONFIG_${section}_${field.replace(/([a-z0-9])([A-Z])/g, "$1_$2").toUpperCase()}`;

function convert(builtin: unknown, text: string): unknown {
  if (typeof builtin === "boolean") {
    const v = text.trim().toLowerCase();
    if (v === "true") return true;
    if (v === "false") return false;
    throw new Error(`expected "true" or "false", got "${text}"`);
  }
  if (Array.isArray(builtin)) {
    const v = text.trim();
    if (v.startsWith("[") || v.startsWith("{")) {
      const parsed: unknown = JSON.parse(v);
      if (!Array.isArray(parsed)) throw new Error(`expected a JSON array, got ${parsed === null ? "null" : typeof parsed}`);
      return parsed;
    }
    return v
      .split(",")
      .map((s) => s.trim())
      .filter(Boolean);
  }
  if (typeof builtin === "string") return text;
  throw new Error(`no override for a default of type ${typeof builtin}`);
}

// The built-in record with the build's VELTRANE_CONFIG_* overrides applied.
export function envDefaults(section: UiSection, env: Record<string, string | undefined>): Record_ {
  const out: Record_ = { ...BUILTIN[section] };
  const name = OVERRIDE_NAME[section];
  if (!name) return out;
  for (const [field, builtin] of Object.entries(BUILTIN[section])) {
    const variable = overrideVariable(name, field);
    const text = env[variable];
    if (text === undefined) continue;
    try {
      out[field] = convert(builtin, text) as Value;
    } catch (e) {
      console.warn(`[envDefaults] ${variable}: ${(e as Error).message}; keeping hardcoded default`);
    }
  }
  return out;
}

const buildEnv = import.meta.env as unknown as Record<string, string | undefined>;
export const SECTION_DEFAULTS: Record<UiSection, Record_> = Object.fromEntries(
  UI_SECTIONS.map((s) => [s, envDefaults(s, buildEnv)]),
) as Record<UiSection, Record_>;

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

// The sections that lack a field of their defaults, as the defaults
// overlaid by what is stored: stored values always win.
export function sectionsToSeed(doc: Record<string, unknown>, defaults = SECTION_DEFAULTS): SeedSection[] {
  const out: SeedSection[] = [];
  for (const name of UI_SECTIONS) {
    const stored = isObject(doc?.[name]) ? (doc[name] as Record<string, unknown>) : {};
    if (Object.keys(defaults[name]).some((k) => !(k in stored))) out.push({ name, value: { ...defaults[name], ...stored } });
  }
  return out;
}

export async function seedDefaults(): Promise<void> {
  let doc: Record<string, unknown>;
  try {
    doc = await configLoad();
  } catch (e) {
    console.warn("[seedDefaults] configLoad failed; skipping seed", e);
    return;
  }
  const sections = sectionsToSeed(doc);
  if (sections.length === 0) return;
  try {
    await configSeedSections(sections);
  } catch (e) {
    console.warn("[seedDefaults] persisting section defaults failed", e);
  }
}

export async function configurationBootstrap() {
  await seedDefaults();
  return configBootstrap();
}

const DNS_LISTS = ["defaultNs", "proxyNs", "nameserver", "directNameserver", "fallback"];

// The stored dns section as the settings view edits it: the resolver
// fields are lists.
export function normalizeDns(dns: Record<string, unknown>): Record<string, unknown> {
  const out = { ...dns };
  for (const k of DNS_LISTS) {
    if (!(k in out)) continue;
    const v = out[k];
    out[k] = Array.isArray(v)
      ? v.filter((x) => typeof x === "string")
      : typeof v === "string"
        ? v
            .split(",")
            .map((s) => s.trim())
            .filter(Boolean)
        : [];
  }
  return out;
}

export const FALLBACK_GENERAL = { appLogDays: "30", autostart: true, silent: false, adminAutostart: false };
export const FALLBACK_DOCUMENT = { version: 1, general: FALLBACK_GENERAL, ...Object.fromEntries(UI_SECTIONS.map((s) => [s, null])) };
