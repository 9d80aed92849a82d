// The section pages: every control edits the section's draft.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useToast } from "../../feedback/toast";
import { humanizeError } from "../../i18n/errors";
import { adminAutostartSet, adminAutostartSupported } from "../../ipc/commands";
import { Card, ChoiceRow, CredentialsEditor, HostsEditor, KeyChip, ListEditor, PageHeader, PlatformBadge, SwitchRow, TextRow } from "../../settings/controls";
import type { Credential, HostEntry } from "../../settings/draft";
import { SECTION_DEFAULTS } from "../../settings/defaults";
import { ExclusionEditor, type InterfaceItem, type RuleSetItem } from "../../settings/ExclusionEditor";
import { StatsSettingsCard, type StatsDraft } from "../stats";
import { AboutCard, DirectoriesCard, EngineCard, TakeoverBanner } from "./cards";
import { addDefaults, asBool, asList, asPairs, asText, type Section } from "./model";

export type SetDraft = (change: Section | ((d: Section) => Section)) => void;
export interface PageProps {
  v: Section;
  set: SetDraft;
}

// Field helpers bound to one draft.
function fields(v: Section, set: SetDraft, defaults: Section) {
  return {
    text: (k: string) => asText(v[k], asText(defaults[k])),
    bool: (k: string) => asBool(v[k], asBool(defaults[k])),
    list: (k: string) => asList(v[k]),
    put: (k: string) => (value: unknown) => set({ [k]: value }),
  };
}

function Label({ children }: { children: ReactNode }) {
  return <div className="se-label">{children}</div>;
}

export function SysproxyPage({ v, set }: PageProps) {
  const { t } = useTranslation("settings");
  const f = fields(v, set, SECTION_DEFAULTS.sysproxy);
  const defaults = asList(SECTION_DEFAULTS.sysproxy.bypass);
  return (
    <>
      <PageHeader title={t("sysproxy.title")} subtitle={t("sysproxy.subtitle")} />
      <TakeoverBanner method="sysProxy" />
      <Card title={t("sysproxy.bypassTitle")} sub={t("sysproxy.bypassSub")}>
        <ListEditor
          list={f.list("bypass")}
          onChange={f.put("bypass")}
          placeholder={t("sysproxy.bypassPlaceholder")}
          above={
            <div className="se-list-actions">
              <button className="btn" onClick={() => set((d) => ({ ...d, bypass: addDefaults(asList(d.bypass), defaults) }))}>
                {t("sysproxy.addDefaults")}
              </button>
            </div>
          }
        />
      </Card>
    </>
  );
}

const CIDR_SAMPLES = ["192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "fc00::/7", "100.64.0.0/10"];

export function TunPage({ v, set, interfaces, ruleSets }: PageProps & { interfaces: InterfaceItem[]; ruleSets: RuleSetItem[] }) {
  const { t } = useTranslation("settings");
  const f = fields(v, set, SECTION_DEFAULTS.tun);
  const editor = (key: string, chip: string, field: string, extra: Partial<Parameters<typeof ExclusionEditor>[0]> = {}) => (
    <ExclusionEditor
      title={t(`tun.${key}Title`)}
      chip={chip}
      sub={t(`tun.${key}Sub`)}
      placeholder={t(`tun.${key}Placeholder`)}
      list={f.list(field)}
      onChange={f.put(field)}
      {...extra}
    />
  );
  return (
    <>
      <PageHeader title={t("tun.title")} subtitle={t("tun.subtitle")} />
      <TakeoverBanner method="tun" />
      <Card title={t("tun.paramsTitle")} sub={t("tun.paramsSub")}>
        <ChoiceRow
          label={t("tun.stack")}
          value={f.text("stack")}
          options={[
            ["gvisor", t("tun.stackGvisor")],
            ["mixed", t("tun.stackMixed")],
            ["system", t("tun.stackSystem")],
          ]}
          onChange={f.put("stack")}
        />
        <TextRow label={t("tun.device")} value={f.text("device")} onChange={f.put("device")} mono placeholder="utun2026" />
        <TextRow label={t("tun.mtu")} value={f.text("mtu")} onChange={f.put("mtu")} mono min={0} max={65535} />
      </Card>
      <Card title={t("tun.routingTitle")}>
        <SwitchRow label={t("tun.autoRoute")} sub={t("tun.autoRouteSub")} value={f.bool("autoRoute")} onChange={f.put("autoRoute")} />
        <SwitchRow label={t("tun.autoRedirect")} sub={t("tun.autoRedirectSub")} badge={<PlatformBadge />} value={f.bool("autoRedirect")} onChange={f.put("autoRedirect")} />
        <SwitchRow label={t("tun.strictRoute")} sub={t("tun.strictRouteSub")} value={f.bool("strictRoute")} onChange={f.put("strictRoute")} />
        <SwitchRow label={t("tun.autoDetect")} sub={t("tun.autoDetectSub")} value={f.bool("autoDetect")} onChange={f.put("autoDetect")} />
        <TextRow label={t("tun.dnsHijack")} value={f.text("dnsHijack")} onChange={f.put("dnsHijack")} mono placeholder={t("tun.dnsHijackPlaceholder")} />
      </Card>
      <section className="card">
        <header className="card-head">
          <div>
            <h2>
              {t("tun.exclusionTitle")} <span className="se-count-badge">{t("tun.exclusionBadge")}</span>
            </h2>
            <p className="card-sub">
              {t("tun.exclusionSubBefore")}
              <b>{t("tun.exclusionSubBold")}</b>
              {t("tun.exclusionSubAfter")}
            </p>
          </div>
        </header>
        {editor("cidr", "route-exclude-address", "routeExcludeAddr", { samples: CIDR_SAMPLES })}
        {editor("ruleSet", "route-exclude-address-set", "routeExcludeAddrSet", {
          badge: <PlatformBadge nft />,
          enumeration: { kind: "ruleset", items: ruleSets },
        })}
        {editor("interface", "exclude-interface", "excludeInterface", { enumeration: { kind: "interface", items: interfaces } })}
        {editor("uid", "exclude-uid", "excludeUid", { badge: <PlatformBadge /> })}
        {editor("uidRange", "exclude-uid-range", "excludeUidRange", { badge: <PlatformBadge /> })}
      </section>
    </>
  );
}

export function DnsPage({ v, set }: PageProps) {
  const { t } = useTranslation("settings");
  const f = fields(v, set, SECTION_DEFAULTS.dns);
  const [filterOpen, setFilterOpen] = useState(true);
  const fakeip = f.text("enhanced") === "fakeip";
  const servers: [string, string][] = [
    ["bootstrap", "defaultNs"],
    ["proxyNs", "proxyNs"],
    ["nameserver", "nameserver"],
    ["directNs", "directNameserver"],
  ];
  return (
    <>
      <PageHeader title={t("dns.title")} subtitle={t("dns.subtitle")} />
      <Card>
        <SwitchRow label={t("dns.enable")} sub={t("dns.enableSub")} value={f.bool("enable")} onChange={f.put("enable")} />
        <ChoiceRow
          label={t("dns.enhanced")}
          value={f.text("enhanced")}
          options={[
            ["fakeip", t("dns.enhancedFakeip")],
            ["redirhost", t("dns.enhancedRedirhost")],
            ["normal", t("dns.enhancedNormal")],
          ]}
          onChange={f.put("enhanced")}
        />
        {fakeip && (
          <>
            <TextRow label={t("dns.fakeIpRange")} value={f.text("fakeIpRange")} onChange={f.put("fakeIpRange")} mono placeholder={t("dns.fakeIpRangePlaceholder")} />
            <ChoiceRow
              label={t("dns.filterMode")}
              value={f.text("fakeIpFilterMode")}
              options={[
                ["blacklist", t("dns.filterBlacklist")],
                ["whitelist", t("dns.filterWhitelist")],
              ]}
              onChange={f.put("fakeIpFilterMode")}
            />
          </>
        )}
        <SwitchRow label={t("dns.ipv6")} sub={t("dns.ipv6Sub")} value={f.bool("ipv6")} onChange={f.put("ipv6")} />
        <SwitchRow label={t("dns.respectRules")} sub={t("dns.respectRulesSub")} value={f.bool("respectRules")} onChange={f.put("respectRules")} />
      </Card>
      {fakeip && (
        <Card title={t("dns.filterListTitle")} sub={t("dns.filterListSub")}>
          <ListEditor list={f.list("fakeIpFilter")} onChange={f.put("fakeIpFilter")} placeholder={t("dns.filterListPlaceholder")} />
        </Card>
      )}
      <Card title={t("dns.serversTitle")}>
        {servers.map(([key, field]) => (
          <div className="se-group" key={field}>
            <Label>{t(`dns.${key}`)}</Label>
            <ListEditor list={f.list(field)} onChange={f.put(field)} placeholder={t(`dns.${key}Placeholder`)} splitCommas />
          </div>
        ))}
      </Card>
      <Card title={t("dns.fallbackTitle")} sub={t("dns.fallbackSub")}>
        <ListEditor list={f.list("fallback")} onChange={f.put("fallback")} placeholder={t("dns.fallbackPlaceholder")} splitCommas />
      </Card>
      <section className="card">
        <button className="se-fold-head" aria-expanded={filterOpen} onClick={() => setFilterOpen((o) => !o)}>
          <h2>{t("dns.fallbackFilter")}</h2>
          <span aria-hidden>{filterOpen ? "▾" : "▸"}</span>
        </button>
        {filterOpen && (
          <>
            <SwitchRow label={t("dns.geoip")} sub={t("dns.geoipSub")} value={f.bool("fallbackGeoip")} onChange={f.put("fallbackGeoip")} />
            <TextRow label={t("dns.geoipCode")} value={f.text("fallbackGeoipCode")} onChange={f.put("fallbackGeoipCode")} mono placeholder="CN" />
            <div className="se-group">
              <Label>{t("dns.fallbackIpcidr")}</Label>
              <ListEditor list={f.list("fallbackIpcidr")} onChange={f.put("fallbackIpcidr")} placeholder={t("dns.fallbackIpcidrPlaceholder")} />
            </div>
            <div className="se-group">
              <Label>{t("dns.fallbackDomain")}</Label>
              <ListEditor list={f.list("fallbackDomain")} onChange={f.put("fallbackDomain")} placeholder={t("dns.fallbackDomainPlaceholder")} />
            </div>
          </>
        )}
      </section>
      <Card title={t("dns.hostsTitle")}>
        <SwitchRow label={t("dns.useSystemHosts")} sub={t("dns.useSystemHostsSub")} value={f.bool("useSystemHosts")} onChange={f.put("useSystemHosts")} />
        <SwitchRow label={t("dns.useHosts")} sub={t("dns.useHostsSub")} value={f.bool("useHosts")} onChange={f.put("useHosts")} />
        <div className="se-group">
          <Label>{t("dns.hosts")}</Label>
          <HostsEditor
            list={asPairs(v.hosts, ["domain", "value"]) as HostEntry[]}
            onChange={f.put("hosts")}
            placeholders={[t("dns.hostsDomainPlaceholder"), t("dns.hostsValuePlaceholder")]}
          />
        </div>
      </Card>
    </>
  );
}

export function SnifferPage({ v, set }: PageProps) {
  const { t } = useTranslation("settings");
  const f = fields(v, set, SECTION_DEFAULTS.sniffer);
  const ports = (key: string, field: string) => (
    <TextRow label={t(`sniffer.${key}`)} value={f.text(field)} onChange={f.put(field)} mono placeholder={t("sniffer.portsPlaceholder")} />
  );
  return (
    <>
      <PageHeader title={t("sniffer.title")} subtitle={t("sniffer.subtitle")} />
      <Card>
        <SwitchRow label={t("sniffer.enable")} sub={t("sniffer.enableSub")} value={f.bool("enable")} onChange={f.put("enable")} />
        <SwitchRow label={t("sniffer.parsePureIP")} sub={t("sniffer.parsePureIPSub")} value={f.bool("parsePureIP")} onChange={f.put("parsePureIP")} />
        <SwitchRow label={t("sniffer.forceMap")} sub={t("sniffer.forceMapSub")} value={f.bool("forceMap")} onChange={f.put("forceMap")} />
        <SwitchRow label={t("sniffer.override")} sub={t("sniffer.overrideSub")} value={f.bool("override")} onChange={f.put("override")} />
      </Card>
      <Card title={t("sniffer.portsTitle")}>
        {ports("httpPorts", "httpPorts")}
        {ports("tlsPorts", "tlsPorts")}
        {ports("quicPorts", "quicPorts")}
      </Card>
      <Card title={t("sniffer.skipTitle")} sub={t("sniffer.skipSub")}>
        <ListEditor list={f.list("skipDomain")} onChange={f.put("skipDomain")} placeholder={t("sniffer.skipPlaceholder")} />
      </Card>
      <Card title={t("sniffer.forceTitle")} sub={t("sniffer.forceSub")}>
        <ListEditor list={f.list("forceDomain")} onChange={f.put("forceDomain")} placeholder={t("sniffer.forcePlaceholder")} />
      </Card>
    </>
  );
}

export function CorePage({ v, set }: PageProps) {
  const { t } = useTranslation("settings");
  const f = fields(v, set, SECTION_DEFAULTS.kelvan);
  const sw = (key: string) => <SwitchRow label={t(`core.${key}`)} sub={t(`core.${key}Sub`)} value={f.bool(key)} onChange={f.put(key)} />;
  const lan = f.bool("allowLan");
  return (
    <>
      <PageHeader title={t("core.title")} subtitle={t("core.subtitle")} />
      <EngineCard />
      <Card title={t("core.routingTitle")}>
        <ChoiceRow
          label={t("core.mode")}
          value={f.text("mode")}
          options={[
            ["rule", t("core.modeRule")],
            ["global", t("core.modeGlobal")],
            ["direct", t("core.modeDirect")],
          ]}
          onChange={f.put("mode")}
        />
        {sw("ipv6")}
        {sw("tcpConcurrent")}
        {sw("oneRttTest")}
        {sw("autoCloseConn")}
      </Card>
      <Card title={t("core.portsTitle")} sub={t("core.portsSub")}>
        <TextRow label={t("core.mixedPort")} value={f.text("mixedPort")} onChange={f.put("mixedPort")} mono min={1} max={65535} />
      </Card>
      <Card title={t("core.latencyTitle")}>
        <TextRow label={t("core.delayUrl")} value={f.text("delayUrl")} onChange={f.put("delayUrl")} mono placeholder={asText(SECTION_DEFAULTS.kelvan.delayUrl)} width={320} />
        <TextRow label={t("core.delayTimeout")} value={f.text("delayTimeout")} onChange={f.put("delayTimeout")} mono min={1} max={60000} />
      </Card>
      <Card title={t("core.lanTitle")} sub={t("core.lanSub")}>
        <SwitchRow label={t("core.allowLan")} value={lan} onChange={f.put("allowLan")} />
        {lan && (
          <>
            <div className="se-group">
              <Label>{t("core.lanAllowed")}</Label>
              <ListEditor list={f.list("lanAllowed")} onChange={f.put("lanAllowed")} placeholder={t("core.lanAllowedPlaceholder")} />
            </div>
            <div className="se-group">
              <Label>{t("core.lanDisallowed")}</Label>
              <ListEditor list={f.list("lanDisallowed")} onChange={f.put("lanDisallowed")} placeholder={t("core.lanDisallowedPlaceholder")} />
            </div>
          </>
        )}
      </Card>
      <Card title={t("core.authTitle")} sub={t("core.authSub")}>
        <CredentialsEditor list={asPairs(v.authCreds, ["user", "pass"]) as Credential[]} onChange={f.put("authCreds")} />
        <div className="se-group">
          <Label>
            {t("core.skipAuth")} <KeyChip name="skip-auth-prefixes" />
          </Label>
          <ListEditor list={f.list("skipAuthPrefixes")} onChange={f.put("skipAuthPrefixes")} placeholder={t("core.skipAuthPlaceholder")} />
        </div>
      </Card>
      <Card title={t("core.persistTitle")}>
        {sw("storeSelected")}
        {sw("storeFakeIp")}
      </Card>
      <Card title={t("core.logsTitle")}>
        <ChoiceRow
          label={t("core.logLevel")}
          value={f.text("logLevel")}
          options={[
            ["debug", t("core.logDebug")],
            ["info", t("core.logInfo")],
            ["warning", t("core.logWarning")],
            ["error", t("core.logError")],
            ["silent", t("core.logSilent")],
          ]}
          onChange={f.put("logLevel")}
        />
      </Card>
    </>
  );
}

export function GeneralPage({ v, set, stats, onReset }: PageProps & { stats: StatsDraft; onReset: () => void }) {
  const { t } = useTranslation("settings");
  const toast = useToast();
  const [adminSupported, setAdminSupported] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    adminAutostartSupported().then(
      (yes) => alive.current && setAdminSupported(yes === true),
      () => {},
    );
    return () => {
      alive.current = false;
    };
  }, []);
  const autostart = asBool(v.autostart, true);
  const admin = asBool(v.adminAutostart);

  const setAutostart = (on: boolean) => {
    set({ autostart: on });
    // Without launch at login the administrator entry goes too, once the
    // application confirms.
    if (!on && admin)
      adminAutostartSet(false).then(
        () => alive.current && set({ adminAutostart: false }),
        () => {},
      );
  };
  const setAdmin = async (on: boolean) => {
    try {
      await adminAutostartSet(on);
      if (alive.current) set(on ? { adminAutostart: true, autostart: true } : { adminAutostart: false });
    } catch (e) {
      toast.error(t("general.adminAutostartFailed"), humanizeError("settings.adminAutostart", e));
    }
  };
  return (
    <>
      <PageHeader title={t("general.title")} subtitle={t("general.subtitle")} />
      <Card title={t("general.startupTitle")}>
        <SwitchRow label={t("general.autostart")} sub={t("general.autostartSub")} value={autostart} onChange={setAutostart} />
        {adminSupported && (
          <SwitchRow label={t("general.adminAutostart")} sub={t("general.adminAutostartSub")} value={admin} onChange={(on) => void setAdmin(on)} disabled={!autostart} />
        )}
        <SwitchRow label={t("general.silent")} sub={t("general.silentSub")} value={asBool(v.silent)} onChange={(on) => set({ silent: on })} />
      </Card>
      <Card title={t("general.logsTitle")} sub={t("general.logsSub")}>
        <ChoiceRow
          label={t("general.retention")}
          value={asText(v.appLogDays, "30")}
          options={[
            ["7", t("general.days7")],
            ["30", t("general.days30")],
            ["90", t("general.days90")],
            ["never", t("general.forever")],
          ]}
          onChange={(d) => set({ appLogDays: d })}
        />
      </Card>
      <StatsSettingsCard hook={stats} />
      <DirectoriesCard />
      <AboutCard onReset={onReset} />
    </>
  );
}
