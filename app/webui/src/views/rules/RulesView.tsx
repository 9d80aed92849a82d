import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useConfirm } from "../../feedback/confirm";
import { useToast } from "../../feedback/toast";
import { useDevMode } from "../../i18n/devMode";
import { humanizeError } from "../../i18n/errors";
import { customRulesLoad, resourcesInventory, resourcesReadDefaultRules, resourcesReadProvider, resourcesUpdateProviders, rulesApply } from "../../ipc/commands";
import { ConfigEvents, ResourceEvents } from "../../ipc/events";
import { subscribe } from "../../ipc/listen";
import { errorText } from "../../ipc/transport";
import { PendingBar } from "../../settings/controls";
import { formatBytes, formatRelative } from "../../state/format";
import { EmptyState, useOutsideClick, useSubscriptionGate } from "../common";
import {
  ACTIONS,
  applyArgs,
  canAdd,
  counterText,
  customPasses,
  customRow,
  DEFAULT_RULES_LIMIT,
  FILTERS,
  groupOptions,
  IP_TYPES,
  isDirty,
  lineRow,
  LOGICAL_TYPES,
  NETWORKS,
  newRule,
  nextSort,
  passesFilter,
  percent,
  placeholderFor,
  PLACEHOLDERS,
  RULE_SET_LIMIT,
  SEARCH_DELAY_MS,
  setLineRow,
  sortRows,
  splitMatch,
  TYPE_GROUPS,
  type CustomRules,
  type DefaultRulesAnswer,
  type Filter,
  type Progress,
  type ProviderInfo,
  type Row,
  type RuleSetAnswer,
  type Sort,
  type SortKey,
} from "./model";
import "./rules.css";

const EMPTY_CUSTOM: CustomRules = { masterEnabled: true, rules: [] };

// A text with its first match drawn as its own text node; no markup is
// built from the text.
export function Highlight({ text, search, caseSensitive }: { text: string; search: string; caseSensitive?: boolean }) {
  const parts = splitMatch(text, search, caseSensitive);
  if (!parts) return <>{text}</>;
  return (
    <>
      {parts[0]}
      <mark className="rl-hit">{parts[1]}</mark>
      {parts[2]}
    </>
  );
}

function Switch({ on, title, onClick, disabled, label }: { on: boolean; title: string; onClick?: () => void; disabled?: boolean; label?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      className={`rl-switch${on ? " on" : ""}`}
      title={title}
      aria-label={label ?? title}
      disabled={disabled}
      onClick={onClick}
    >
      <span className="rl-knob" aria-hidden />
    </button>
  );
}

const ActionChip = ({ action }: { action: string }) => <span className={`rl-chip rl-chip-${action === "—" ? "none" : action.toLowerCase()}`}>{action}</span>;

function Heading({ label, k, sort, onSort }: { label: string; k: SortKey; sort: Sort | null; onSort: (k: SortKey) => void }) {
  const dir = sort?.key === k ? sort.dir : null;
  return (
    <button type="button" className="rl-th" data-sort={k} aria-sort={dir === "asc" ? "ascending" : dir === "desc" ? "descending" : "none"} onClick={() => onSort(k)}>
      {label}
      {dir && <span aria-hidden>{dir === "asc" ? " ↑" : " ↓"}</span>}
    </button>
  );
}

// The view's reads: custom rules once, the inventory on sync and focus, the
// default rules and the rule sets after the search settles.
function useRulesData(search: string) {
  const [providers, setProviders] = useState<ProviderInfo[] | null>(null);
  const [groups, setGroups] = useState<string[]>([]);
  const [invError, setInvError] = useState<string | null>(null);
  const [loadedCustom, setLoadedCustom] = useState<CustomRules | null>(null);
  const [draftCustom, setDraftCustom] = useState<CustomRules>(EMPTY_CUSTOM);
  const [customError, setCustomError] = useState<string | null>(null);
  const [defaults, setDefaults] = useState<DefaultRulesAnswer | null>(null);
  const [defaultsError, setDefaultsError] = useState<string | null>(null);
  const [defaultsReading, setDefaultsReading] = useState(false);
  const [loadedMaster, setLoadedMaster] = useState(true);
  const [draftMaster, setDraftMaster] = useState(true);
  const [loadedDisabled, setLoadedDisabled] = useState<Set<string>>(new Set());
  const [draftDisabled, setDraftDisabled] = useState<Set<string>>(new Set());
  const [setReads, setSetReads] = useState<Record<string, RuleSetAnswer>>({});
  const [setErrors, setSetErrors] = useState<Record<string, string>>({});
  const [retry, setRetry] = useState(0);
  const [progress, setProgress] = useState<Record<string, Progress>>({});
  const alive = useRef(true);
  const defaultsSeq = useRef(0);
  const setsSeq = useRef(0);
  const draftsSeeded = useRef(false);
  const searchRef = useRef(search);
  searchRef.current = search;

  const loadInventory = useCallback(() => {
    resourcesInventory().then(
      (inv) => {
        if (!alive.current) return;
        const v = (inv ?? {}) as { providers?: ProviderInfo[]; proxyGroups?: string[] };
        setProviders(v.providers ?? []);
        setGroups(v.proxyGroups ?? []);
        setInvError(null);
      },
      (e) => {
        if (!alive.current) return;
        console.error("[Rules] inventory failed:", errorText(e));
        setProviders((p) => p ?? []);
        setInvError(errorText(e));
      },
    );
  }, []);

  const readDefaults = useCallback((query: string) => {
    const seq = ++defaultsSeq.current;
    setDefaultsReading(true);
    resourcesReadDefaultRules(query, DEFAULT_RULES_LIMIT).then(
      (a) => {
        if (!alive.current || seq !== defaultsSeq.current) return;
        const ans = a as DefaultRulesAnswer;
        setDefaults(ans);
        setDefaultsError(null);
        setDefaultsReading(false);
        setLoadedMaster(ans.master);
        setLoadedDisabled(new Set(ans.disabledLines ?? []));
        if (!draftsSeeded.current) {
          draftsSeeded.current = true;
          setDraftMaster(ans.master);
          setDraftDisabled(new Set(ans.disabledLines ?? []));
        }
      },
      (e) => {
        if (!alive.current || seq !== defaultsSeq.current) return;
        console.error("[Rules] default rules failed:", errorText(e));
        setDefaultsError(errorText(e));
        setDefaultsReading(false);
      },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    loadInventory();
    customRulesLoad().then(
      (c) => {
        if (!alive.current) return;
        const rec = (c as CustomRules) ?? EMPTY_CUSTOM;
        setLoadedCustom(rec);
        setDraftCustom(rec);
      },
      (e) => {
        if (!alive.current) return;
        console.error("[Rules] custom rules failed:", errorText(e));
        setCustomError(errorText(e));
        setLoadedCustom(EMPTY_CUSTOM);
        setDraftCustom(EMPTY_CUSTOM);
      },
    );
    const offSynced = subscribe(ConfigEvents.synced, () => loadInventory());
    const offProgress = subscribe<Progress>(ResourceEvents.providerProgress, (p) => {
      if (alive.current && p && typeof p.name === "string") setProgress((cur) => ({ ...cur, [p.name]: p }));
    });
    const onFocus = () => {
      loadInventory();
      readDefaults(searchRef.current);
    };
    window.addEventListener("focus", onFocus);
    return () => {
      alive.current = false;
      offSynced();
      offProgress();
      window.removeEventListener("focus", onFocus);
    };
  }, [loadInventory, readDefaults]);

  useEffect(() => {
    const h = setTimeout(() => readDefaults(search), search ? SEARCH_DELAY_MS : 0);
    return () => clearTimeout(h);
  }, [search, readDefaults]);

  const local = useMemo(() => (providers ?? []).filter((p) => p.rulesCount !== null && p.rulesCount !== undefined), [providers]);
  // A new copy of a rule set (another time or count) is read again.
  const localKey = JSON.stringify(local.map((p) => [p.name, p.rulesCount, p.modifiedMs ?? null]));
  useEffect(() => {
    if (local.length === 0) {
      setSetReads({});
      setSetErrors({});
      return;
    }
    const h = setTimeout(
      () => {
        const seq = ++setsSeq.current;
        void Promise.all(
          local.map(({ name }) =>
            resourcesReadProvider(name, search, RULE_SET_LIMIT).then(
              (a) => [name, a as RuleSetAnswer, null] as const,
              (e) => [name, null, errorText(e)] as const,
            ),
          ),
        ).then((results) => {
          if (!alive.current || seq !== setsSeq.current) return;
          const reads: Record<string, RuleSetAnswer> = {};
          const errors: Record<string, string> = {};
          for (const [name, a, e] of results) {
            if (a) reads[name] = a;
            if (e !== null) errors[name] = e;
          }
          setSetReads(reads);
          setSetErrors(errors);
        });
      },
      search ? SEARCH_DELAY_MS : 0,
    );
    return () => clearTimeout(h);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [search, localKey, retry]);

  return {
    providers,
    setProviders,
    groups,
    setGroups,
    invError,
    loadInventory,
    loadedCustom,
    setLoadedCustom,
    draftCustom,
    setDraftCustom,
    customError,
    setCustomError,
    defaults,
    defaultsError,
    defaultsReading,
    readDefaults,
    loadedMaster,
    draftMaster,
    setDraftMaster,
    loadedDisabled,
    draftDisabled,
    setDraftDisabled,
    setReads,
    setErrors,
    rereadSets: () => setRetry((n) => n + 1),
    progress,
    setProgress,
    alive,
  };
}

export function RulesView() {
  const blocked = useSubscriptionGate();
  const { t } = useTranslation("rules");
  if (blocked) return <EmptyState icon="⚑" title={t("gate.empty")} view="rules" />;
  return <RulesBody />;
}

function RulesBody() {
  const { t } = useTranslation("rules");
  const toast = useToast();
  const confirm = useConfirm();
  const dev = useDevMode();
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<Filter>("all");
  const [selected, setSelected] = useState("custom");
  const [sort, setSort] = useState<Sort | null>(null);
  const [composerOpen, setComposerOpen] = useState(false);
  const [downloading, setDownloading] = useState<Set<string>>(new Set());
  const [applying, setApplying] = useState(false);
  const d = useRulesData(search);
  const onSort = (k: SortKey) => setSort((s) => nextSort(s, k));
  const active = search !== "" || filter !== "all";
  const providers = d.providers ?? [];

  const customRows = useMemo(() => d.draftCustom.rules.map((r, i) => customRow(r, i + 1)), [d.draftCustom]);
  const customShown = useMemo(() => customRows.filter((r) => customPasses(r, filter, search)), [customRows, filter, search]);
  const subRows = useMemo(
    () => (d.defaults?.rules ?? []).map((r) => ({ ...lineRow(r.line, r.index + 1), line: r.normalizedLine })).filter((r) => passesFilter(r, filter)),
    [d.defaults, filter],
  );

  const dirty =
    d.loadedCustom !== null &&
    isDirty({
      loaded: d.loadedCustom,
      draft: d.draftCustom,
      loadedMaster: d.loadedMaster,
      draftMaster: d.draftMaster,
      loadedDisabled: d.loadedDisabled,
      draftDisabled: d.draftDisabled,
    });

  const counter = counterText({
    active,
    customTotal: d.draftCustom.rules.length,
    customShown: customShown.length,
    defaults: d.defaults,
    subscriptionShown: subRows.length,
    filter,
    providers,
    reads: d.setReads,
    t,
  });

  const download = async (p: ProviderInfo) => {
    if (downloading.has(p.name)) return;
    setDownloading((s) => new Set(s).add(p.name));
    try {
      const ans = (await resourcesUpdateProviders(p.name)) as { inventory?: { providers?: ProviderInfo[]; proxyGroups?: string[] }; failures?: { name: string; message: string }[] };
      if (!d.alive.current) return;
      if (ans?.inventory) {
        d.setProviders(ans.inventory.providers ?? []);
        d.setGroups(ans.inventory.proxyGroups ?? []);
      }
      const failures = ans?.failures ?? [];
      if (failures.length) {
        toast.error(t("toast.downloadFailedNamed", { name: p.name }), humanizeError("rules.downloadProvider", failures.map((f) => f.message).join("\n")) ?? failures.map((f) => f.message).join("\n"));
      } else toast.success(t("toast.downloaded", { name: p.name }));
    } catch (e) {
      if (!d.alive.current) return;
      toast.error(t("toast.downloadFailed"), humanizeError("rules.download", e) ?? errorText(e));
      d.loadInventory();
    } finally {
      if (d.alive.current) {
        setDownloading((s) => {
          const n = new Set(s);
          n.delete(p.name);
          return n;
        });
        d.setProgress((cur) => {
          const n = { ...cur };
          delete n[p.name];
          return n;
        });
      }
    }
  };

  const apply = async () => {
    if (applying) return;
    setApplying(true);
    try {
      const [custom, subs] = applyArgs(d.draftCustom, d.draftMaster, d.draftDisabled);
      const ans = (await rulesApply(custom, subs)) as { customRules?: CustomRules; subscriptionRules?: { masterEnabled: boolean; disabledLines: string[] } } | null;
      if (!d.alive.current) return;
      const stored = ans?.customRules ?? custom;
      d.setLoadedCustom(stored);
      d.setDraftCustom(stored);
      d.setCustomError(null);
      if (ans?.subscriptionRules) {
        d.setDraftMaster(ans.subscriptionRules.masterEnabled);
        d.setDraftDisabled(new Set(ans.subscriptionRules.disabledLines));
      }
      d.readDefaults(search);
    } catch (e) {
      if (d.alive.current) toast.error(t("toast.applyFailed"), humanizeError("rules.apply", e) ?? errorText(e));
    } finally {
      if (d.alive.current) setApplying(false);
    }
  };

  const discard = () => {
    if (d.loadedCustom) d.setDraftCustom(d.loadedCustom);
    d.setDraftMaster(d.loadedMaster);
    d.setDraftDisabled(new Set(d.loadedDisabled));
  };

  const removeRule = async (r: Row) => {
    const ok = await confirm<boolean>({
      title: t("custom.deleteTitle"),
      message: t("custom.deleteMessage"),
      detail: `${r.type}, ${r.value}`,
      confirmText: t("custom.deleteConfirm"),
      confirmValue: true,
      cancelValue: false,
      danger: true,
    });
    if (ok) d.setDraftCustom((c) => ({ ...c, rules: c.rules.filter((x) => x.id !== r.id) }));
  };

  const selectedProvider = providers.find((p) => p.name === selected);
  let panel: ReactNode;
  if (selected === "custom")
    panel = (
      <CustomPanel
        d={d}
        rows={sortRows(customShown, sort)}
        total={customRows.length}
        search={search}
        sort={sort}
        onSort={onSort}
        composerOpen={composerOpen}
        setComposerOpen={setComposerOpen}
        onDelete={removeRule}
      />
    );
  else if (selected === "subscription") panel = <SubscriptionPanel d={d} rows={sortRows(subRows, sort)} search={search} sort={sort} onSort={onSort} dev={dev} onPick={setSelected} />;
  else if (selectedProvider)
    panel = (
      <RuleSetPanel
        p={selectedProvider}
        read={d.setReads[selectedProvider.name]}
        error={d.setErrors[selectedProvider.name]}
        search={search}
        sort={sort}
        onSort={onSort}
        downloading={downloading.has(selectedProvider.name)}
        progress={d.progress[selectedProvider.name]}
        onDownload={() => void download(selectedProvider)}
        onRetry={d.rereadSets}
      />
    );
  else panel = <p className="rl-placeholder">{t("sidebar.selectSource")}</p>;

  const pill = (n: number, dim = false) => (n > 0 ? <span className={`rl-pill${dim ? " dim" : ""}`}>{n}</span> : null);

  return (
    <section className="rl-view" data-view-body="rules">
      <div className="rl-toolbar">
        <div className="rl-search">
          <input type="search" value={search} placeholder={t("toolbar.searchPlaceholder")} aria-label={t("toolbar.searchPlaceholder")} onChange={(e) => setSearch(e.target.value)} />
          {search && (
            <button type="button" className="rl-clear" title={t("toolbar.clear")} aria-label={t("toolbar.clear")} onClick={() => setSearch("")}>
              ×
            </button>
          )}
        </div>
        <div className="rl-seg" role="radiogroup">
          {FILTERS.map((f) => (
            <button key={f} type="button" role="radio" aria-checked={filter === f} className={filter === f ? "on" : ""} onClick={() => setFilter(f)}>
              {f === "all" ? t("toolbar.all") : f}
            </button>
          ))}
        </div>
        <span className="rl-counter" data-counter>
          {counter}
        </span>
      </div>
      <div className="rl-body">
        <nav className="rl-sources" aria-label="sources">
          <SourceItem badge={t("badge.me")} name={t("sidebar.customName")} selected={selected === "custom"} onClick={() => setSelected("custom")} source="custom">
            {t("sidebar.rulesCount", { count: d.draftCustom.rules.length })}
            {!d.draftCustom.masterEnabled && ` · ${t("sidebar.disabled")}`}
            {active && pill(customShown.length)}
          </SourceItem>
          <h4 className="rl-heading">{t("sidebar.subscription")}</h4>
          <SourceItem badge={t("badge.sub")} name={t("sidebar.defaultName")} selected={selected === "subscription"} onClick={() => setSelected("subscription")} source="subscription">
            {d.defaults?.total ?? 0}
            {!d.draftMaster && ` · ${t("sidebar.disabled")}`}
            {active && pill(filter === "all" ? (d.defaults?.matched ?? 0) : subRows.length, search !== "" && d.defaultsReading)}
          </SourceItem>
          <h4 className="rl-heading">{t("sidebar.ruleSets", { count: providers.length })}</h4>
          {d.providers === null ? (
            <p className="rl-muted">{t("sidebar.loading")}</p>
          ) : providers.length === 0 ? (
            <p className="rl-muted">{d.invError ? t("sidebar.loadFailed", { error: d.invError }) : t("sidebar.noRuleSets")}</p>
          ) : (
            providers.map((p) => (
              <SourceItem key={p.name} badge={p.kind === "http" ? t("badge.http") : t("badge.file")} name={p.name} selected={selected === p.name} onClick={() => setSelected(p.name)} source={p.name}>
                {p.rulesCount === null || p.rulesCount === undefined ? (
                  <span className="rl-warn">{t("sidebar.notDownloaded")}</span>
                ) : (
                  <>
                    {t("sidebar.rulesCount", { count: p.rulesCount })}
                    {search !== "" && pill(d.setReads[p.name]?.matched ?? 0)}
                  </>
                )}
              </SourceItem>
            ))
          )}
        </nav>
        <div className="rl-panel">{panel}</div>
      </div>
      {dirty && (
        <PendingBar
          title={t("pending.title")}
          hint={t("pending.hint")}
          discardLabel={t("pending.discard")}
          saveLabel={t("pending.apply")}
          savingLabel={t("pending.applying")}
          saving={applying}
          onSave={() => void apply()}
          onDiscard={discard}
        />
      )}
    </section>
  );
}

function SourceItem({ badge, name, selected, onClick, children, source }: { badge: string; name: string; selected: boolean; onClick: () => void; children: ReactNode; source: string }) {
  return (
    <button type="button" className={`rl-source${selected ? " selected" : ""}`} data-source={source} aria-current={selected ? "true" : undefined} onClick={onClick}>
      <span className="rl-badge">{badge}</span>
      <span className="rl-source-text">
        <span className="rl-source-name">{name}</span>
        <span className="rl-source-sub">{children}</span>
      </span>
    </button>
  );
}

type Data = ReturnType<typeof useRulesData>;

function CustomPanel(p: {
  d: Data;
  rows: Row[];
  total: number;
  search: string;
  sort: Sort | null;
  onSort: (k: SortKey) => void;
  composerOpen: boolean;
  setComposerOpen: (v: boolean) => void;
  onDelete: (r: Row) => void;
}) {
  const { t } = useTranslation("rules");
  const { d } = p;
  const master = d.draftCustom.masterEnabled;
  const sub = d.loadedCustom === null ? t("sidebar.loading") : d.customError ? t("sidebar.loadFailed", { error: d.customError }) : t("custom.sub", { count: p.total });
  const toggleRule = (id: string) => d.setDraftCustom((c) => ({ ...c, rules: c.rules.map((r) => (r.id === id ? { ...r, enabled: !r.enabled } : r)) }));
  return (
    <div className="rl-source-panel" data-panel="custom">
      <header className="rl-panel-head">
        <div>
          <h3>{t("custom.title")}</h3>
          <p className="rl-sub">{sub}</p>
        </div>
        <button type="button" className={`btn${p.composerOpen ? " btn-primary" : ""}`} onClick={() => p.setComposerOpen(true)}>
          {t("custom.addRule")}
        </button>
        <Switch
          on={master}
          title={master ? t("custom.disableSource") : t("custom.enableSource")}
          onClick={() => d.setDraftCustom((c) => ({ ...c, masterEnabled: !c.masterEnabled }))}
        />
        <span className="rl-master-label">{master ? t("custom.enabled") : t("custom.disabled")}</span>
      </header>
      <div className="rl-row rl-head-row">
        <Heading label={t("columns.ord")} k="ord" sort={p.sort} onSort={p.onSort} />
        <Heading label={t("columns.type")} k="type" sort={p.sort} onSort={p.onSort} />
        <Heading label={t("columns.match")} k="value" sort={p.sort} onSort={p.onSort} />
        <Heading label={t("columns.action")} k="action" sort={p.sort} onSort={p.onSort} />
        <Heading label={t("columns.target")} k="group" sort={p.sort} onSort={p.onSort} />
        <span />
        <span className="rl-th">{t("columns.on")}</span>
      </div>
      {p.composerOpen && (
        <Composer
          groups={d.groups}
          ruleSets={(d.providers ?? []).map((x) => x.name)}
          onClose={() => p.setComposerOpen(false)}
          onAdd={(rule) => {
            d.setDraftCustom((c) => ({ ...c, rules: [...c.rules, rule] }));
            p.setComposerOpen(false);
          }}
        />
      )}
      {p.total === 0 && !p.composerOpen ? (
        <div className="rl-empty">
          <p className="rl-empty-title">{t("custom.emptyTitle")}</p>
          <p className="rl-muted">{t("custom.emptySub")}</p>
          <button type="button" className="btn btn-primary" onClick={() => p.setComposerOpen(true)}>
            {t("custom.addFirst")}
          </button>
        </div>
      ) : p.total > 0 && p.rows.length === 0 ? (
        <p className="rl-muted rl-empty">{t("custom.noMatch")}</p>
      ) : (
        <div className="rl-rows">
          {p.rows.map((r) => (
            <div key={r.id} className={`rl-row${!r.enabled ? " off" : ""}${!master || !r.enabled ? " dim" : ""}`} data-rule-id={r.id}>
              <span className="rl-ord">{r.ord}</span>
              <span className="rl-type">{r.type}</span>
              <span className="rl-value">
                <Highlight text={r.value} search={p.search} />
              </span>
              <ActionChip action={r.action} />
              <span className="rl-group">{r.group}</span>
              <button type="button" className="rl-del" title={t("custom.deleteRule")} aria-label={t("custom.deleteRule")} onClick={() => p.onDelete(r)}>
                <svg width="13" height="13" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" aria-hidden>
                  <path d="M3 6h18M8 6V4h8v2M6 6l1 14h10l1-14M10 11v6M14 11v6" />
                </svg>
              </button>
              <Switch on={!!r.enabled} title={r.enabled ? t("custom.disableRow") : t("custom.enableRow")} onClick={() => toggleRule(r.id!)} />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function Dropdown({ label, value, options, onChange, heading, className }: { label: string; value: string; options: [string, string][]; onChange: (v: string) => void; heading?: string; className?: string }) {
  const [open, setOpen] = useState(false);
  const ref = useOutsideClick<HTMLDivElement>(open, () => setOpen(false));
  return (
    <div className={`rl-dd ${className ?? ""}`} ref={ref} onKeyDown={(e) => e.key === "Escape" && setOpen(false)}>
      <button type="button" className="rl-dd-btn" aria-haspopup="listbox" aria-expanded={open} aria-label={label} onClick={() => setOpen((o) => !o)}>
        {options.find((o) => o[0] === value)?.[1] ?? value}
      </button>
      {open && (
        <div className="rl-dd-panel" role="listbox" aria-label={label}>
          {heading && <div className="rl-dd-heading">{heading}</div>}
          {options.map(([v, l]) => (
            <button
              key={v}
              type="button"
              role="option"
              aria-selected={v === value}
              onClick={() => {
                onChange(v);
                setOpen(false);
              }}
            >
              {l}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function TypePicker({ value, onPick }: { value: string; onPick: (t: string) => void }) {
  const { t } = useTranslation("rules");
  const [open, setOpen] = useState(false);
  const [cat, setCat] = useState(() => TYPE_GROUPS.find((g) => g.types.includes(value))?.key ?? "domain");
  const ref = useOutsideClick<HTMLDivElement>(open, () => setOpen(false));
  const group = TYPE_GROUPS.find((g) => g.key === cat) ?? TYPE_GROUPS[0];
  return (
    <div className="rl-dd rl-type-picker" ref={ref} onKeyDown={(e) => e.key === "Escape" && setOpen(false)}>
      <button type="button" className="rl-dd-btn" aria-haspopup="listbox" aria-expanded={open} aria-label={t("columns.type")} onClick={() => setOpen((o) => !o)}>
        {value}
      </button>
      {open && (
        <div className="rl-dd-panel rl-type-panel">
          <div className="rl-cats">
            {TYPE_GROUPS.map((g) => (
              <button key={g.key} type="button" className={g.key === cat ? "on" : ""} onMouseEnter={() => setCat(g.key)} onClick={() => setCat(g.key)}>
                {t(`typeGroups.${g.key}`)} <span className="rl-muted">{g.types.length}</span>
              </button>
            ))}
          </div>
          <div className="rl-types" role="listbox">
            {group.types.map((ty) => (
              <button
                key={ty}
                type="button"
                role="option"
                aria-selected={ty === value}
                onClick={() => {
                  onPick(ty);
                  setOpen(false);
                }}
              >
                {ty}
              </button>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

function Composer({ groups, ruleSets, onClose, onAdd }: { groups: string[]; ruleSets: string[]; onClose: () => void; onAdd: (r: ReturnType<typeof newRule>) => void }) {
  const { t } = useTranslation("rules");
  const [type, setType] = useState("DOMAIN-SUFFIX");
  const [value, setValue] = useState("");
  const [action, setAction] = useState("PROXY");
  const [group, setGroup] = useState("—");
  const [noResolve, setNoResolve] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const ok = canAdd(type, value);
  const add = () => {
    if (!ok) return;
    onAdd(newRule({ type, value, action, group, flags: noResolve ? ["no-resolve"] : [] }));
  };
  const opts = groupOptions(groups);
  let valueField: ReactNode;
  if (type === "MATCH") valueField = <span className="rl-muted">{t("composer.matchValue")}</span>;
  else if (type === "RULE-SET")
    valueField = <Dropdown label={t("columns.match")} value={value} onChange={setValue} options={[["", t("composer.selectRuleSet")], ...ruleSets.map((n) => [n, n] as [string, string])]} />;
  else if (type === "NETWORK") valueField = <Dropdown label={t("columns.match")} value={value || "tcp"} onChange={setValue} options={NETWORKS.map((n) => [n, n] as [string, string])} />;
  else
    valueField = (
      <input
        ref={input}
        className="rl-input"
        aria-label={t("columns.match")}
        value={value}
        placeholder={placeholderFor(type, t)}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") add();
          if (e.key === "Escape") onClose();
        }}
      />
    );
  return (
    <div className="rl-composer" data-composer>
      <div className="rl-row">
        <TypePicker
          value={type}
          onPick={(ty) => {
            setType(ty);
            if (ty === "RULE-SET" || ty === "NETWORK") setValue("");
          }}
        />
        <div className="rl-value">{valueField}</div>
        <Dropdown label={t("columns.action")} value={action} onChange={setAction} options={ACTIONS.map((a) => [a, a] as [string, string])} />
        {action === "PROXY" ? (
          <Dropdown
            label={t("columns.target")}
            value={group}
            onChange={setGroup}
            heading={opts.length > 1 ? `${t("composer.fromSubscription")} · ${opts.length}` : t("composer.awaitingSync")}
            options={opts.map((g) => [g, g === "—" && group === "—" ? t("composer.selectTarget") : g] as [string, string])}
          />
        ) : (
          <span className="rl-group">—</span>
        )}
        <button type="button" className="btn" title={t("composer.cancel")} aria-label={t("composer.cancel")} onClick={onClose}>
          ×
        </button>
        <button type="button" className="btn btn-primary" title={t("composer.add")} disabled={!ok} onClick={add}>
          {t("composer.add")}
        </button>
      </div>
      {IP_TYPES.has(type) && (
        <label className="rl-hint">
          <input type="checkbox" checked={noResolve} onChange={(e) => setNoResolve(e.target.checked)} /> no-resolve <span className="rl-muted">{t("composer.noResolveHint")}</span>
        </label>
      )}
      {LOGICAL_TYPES.has(type) && (
        <p className="rl-hint rl-muted">
          {t("composer.logicalHint")} <code>{PLACEHOLDERS[type]}</code>
        </p>
      )}
    </div>
  );
}

function SubscriptionPanel({ d, rows, search, sort, onSort, dev, onPick }: { d: Data; rows: Row[]; search: string; sort: Sort | null; onSort: (k: SortKey) => void; dev: boolean; onPick: (n: string) => void }) {
  const { t } = useTranslation("rules");
  const ans = d.defaults;
  const known = new Set((d.providers ?? []).map((p) => p.name));
  const subLine = !ans
    ? ""
    : !ans.available
      ? t("subscription.notSynced")
      : [t("subscription.rulesCount", { count: ans.total }), t("subscription.fromActive"), ...(ans.lastSyncedMs ? [t("subscription.synced", { when: formatRelative(ans.lastSyncedMs, Date.now(), t, "time") })] : [])].join(" · ");
  const toggle = (line: string) =>
    d.setDraftDisabled((s) => {
      const n = new Set(s);
      if (n.has(line)) n.delete(line);
      else n.add(line);
      return n;
    });
  let body: ReactNode;
  if (!ans) body = <p className="rl-muted rl-empty">{d.defaultsError ? t("subscription.loadFailed", { error: d.defaultsError }) : t("subscription.loading")}</p>;
  else if (!ans.available) body = <p className="rl-muted rl-empty">{t("subscription.notSyncedLong")}</p>;
  else if (rows.length === 0) body = <p className="rl-muted rl-empty">{ans.total === 0 ? t("subscription.none") : t("subscription.noMatch")}</p>;
  else
    body = (
      <div className="rl-rows">
        {rows.map((r) => {
          const on = !d.draftDisabled.has(r.line!);
          const isMatch = r.type === "MATCH";
          const ref = r.type === "RULE-SET" && known.has(r.value);
          return (
            <div key={`${r.ord}`} className={`rl-row${!on ? " off" : ""}${!d.draftMaster || !on ? " dim" : ""}`} data-line={r.line}>
              <span className="rl-ord">{r.ord}</span>
              <span className="rl-type">{r.type}</span>
              <span className="rl-value">
                {ref ? (
                  <button type="button" className="rl-link" onClick={() => onPick(r.value)}>
                    <Highlight text={r.value} search={search} /> →
                  </button>
                ) : (
                  <Highlight text={r.value} search={search} />
                )}
              </span>
              <ActionChip action={r.action} />
              <span className="rl-group">{r.group}</span>
              <span />
              <Switch
                on={on}
                disabled={isMatch}
                title={isMatch ? t("subscription.matchLocked") : on ? t("custom.disableRow") : t("custom.enableRow")}
                onClick={isMatch ? undefined : () => toggle(r.line!)}
              />
            </div>
          );
        })}
      </div>
    );
  return (
    <div className="rl-source-panel" data-panel="subscription">
      <header className="rl-panel-head">
        <span className="rl-badge">{t("badge.sub")}</span>
        <div>
          <h3>{t("subscription.title")}</h3>
          <p className="rl-sub">{subLine}</p>
        </div>
        <Switch on={d.draftMaster} title={d.draftMaster ? t("custom.disableSource") : t("custom.enableSource")} onClick={() => d.setDraftMaster(!d.draftMaster)} />
        <span className="rl-master-label">{d.draftMaster ? t("custom.enabled") : t("custom.disabled")}</span>
      </header>
      <p className="rl-info">
        {t("subscription.infoLead")} <b>RULE-SET</b> {t("subscription.infoTail")}
      </p>
      {ans && d.defaultsError && (
        <div className="rl-refresh-failed" title={d.defaultsError}>
          {t("subscription.refreshFailed")}
          <button type="button" className="btn" onClick={() => d.readDefaults(search)}>
            {t("subscription.retry")}
          </button>
        </div>
      )}
      <div className="rl-row rl-head-row">
        <Heading label={t("columns.ord")} k="ord" sort={sort} onSort={onSort} />
        <Heading label={t("columns.type")} k="type" sort={sort} onSort={onSort} />
        <Heading label={t("columns.match")} k="value" sort={sort} onSort={onSort} />
        <Heading label={t("columns.action")} k="action" sort={sort} onSort={onSort} />
        <Heading label={t("columns.target")} k="group" sort={sort} onSort={onSort} />
        <span />
        <span className="rl-th">{t("columns.on")}</span>
      </div>
      {dev && ans && ans.systemRules?.length > 0 && (
        <div className="rl-system">
          <h4 className="rl-heading">{t("subscription.systemRules")}</h4>
          {ans.systemRules.map((line, i) => {
            const r = lineRow(line, i + 1);
            return (
              <div key={i} className="rl-row dim">
                <span className="rl-ord">{r.ord}</span>
                <span className="rl-type">{r.type}</span>
                <span className="rl-value">{r.value}</span>
                <ActionChip action={r.action} />
                <span className="rl-group">{r.group}</span>
              </div>
            );
          })}
        </div>
      )}
      {body}
    </div>
  );
}

function RuleSetPanel(p: {
  p: ProviderInfo;
  read: RuleSetAnswer | undefined;
  error: string | undefined;
  search: string;
  sort: Sort | null;
  onSort: (k: SortKey) => void;
  downloading: boolean;
  progress: Progress | undefined;
  onDownload: () => void;
  onRetry: () => void;
}) {
  const { t } = useTranslation("rules");
  const x = p.p;
  const hasCopy = x.rulesCount !== null && x.rulesCount !== undefined;
  const parts = [x.kind === "http" ? t("ruleSet.remote") : t("ruleSet.localFile")];
  if (x.behavior) parts.push(x.behavior);
  if (hasCopy) parts.push(t("ruleSet.rulesCount", { count: x.rulesCount }));
  if (x.sizeBytes !== null && x.sizeBytes !== undefined) parts.push(formatBytes(x.sizeBytes));
  if (x.modifiedMs) parts.push(t("ruleSet.updated", { when: formatRelative(x.modifiedMs, Date.now(), t, "time") }));
  else if (!hasCopy) parts.push(t("ruleSet.notDownloaded"));
  const rows = p.read ? sortRows(p.read.rules.map((r) => setLineRow(r.line, r.index + 1)), p.sort) : [];
  let body: ReactNode;
  if (!hasCopy) {
    const pct = percent(p.progress);
    body = (
      <div className="rl-empty" data-not-downloaded>
        <p className="rl-empty-title">{t("ruleSet.notDownloadedTitle")}</p>
        {x.kind === "http" ? (
          <>
            <p className="rl-muted">
              {t("ruleSet.httpLead")}
              <b>{t("ruleSet.httpEmphasis")}</b>
              {t("ruleSet.httpTail")}
            </p>
            <button type="button" className="btn btn-primary" disabled={p.downloading} onClick={p.onDownload}>
              {p.downloading ? t("ruleSet.downloading") : t("ruleSet.downloadNow")}
            </button>
          </>
        ) : (
          <p className="rl-muted">{t("ruleSet.fileHint")}</p>
        )}
        {p.downloading && (
          <div className="rl-progress" data-progress>
            <div
              className={`rl-bar${pct === null ? " indeterminate" : ""}`}
              role="progressbar"
              aria-valuenow={pct === null ? undefined : Math.round(pct)}
              aria-valuemin={0}
              aria-valuemax={100}
            >
              <span style={pct === null ? undefined : { width: `${pct}%` }} />
            </div>
            <span className="rl-muted">
              {p.progress
                ? `${formatBytes(p.progress.downloaded)}${p.progress.total ? ` / ${formatBytes(p.progress.total)}` : ""}${pct !== null ? ` · ${Math.round(pct)}%` : ""}`
                : t("ruleSet.connecting", { name: x.name })}
            </span>
          </div>
        )}
      </div>
    );
  } else if (!p.read) {
    body = p.error ? (
      <div className="rl-empty">
        <p className="rl-error">{t("ruleSet.loadFailed", { error: p.error })}</p>
        <button type="button" className="btn" onClick={p.onRetry}>
          {t("ruleSet.retry")}
        </button>
      </div>
    ) : (
      <p className="rl-muted rl-empty">{t("ruleSet.loading")}</p>
    );
  } else {
    const a = p.read;
    body = (
      <>
        <p className="rl-info">
          {t("ruleSet.infoLead")} <b>{t("ruleSet.infoTypeMatch")}</b> {t("ruleSet.infoMid")} <b>RULE-SET</b> {t("ruleSet.infoTail")}
        </p>
        <div className="rl-row rl-head-row rl-set-row">
          <Heading label={t("columns.ord")} k="ord" sort={p.sort} onSort={p.onSort} />
          <Heading label={t("columns.type")} k="type" sort={p.sort} onSort={p.onSort} />
          <Heading label={t("columns.match")} k="value" sort={p.sort} onSort={p.onSort} />
        </div>
        {rows.length === 0 ? (
          <p className="rl-muted rl-empty">{p.search ? t("ruleSet.noMatch") : t("ruleSet.empty")}</p>
        ) : (
          <div className="rl-rows">
            {rows.map((r) => (
              <div key={r.ord} className="rl-row rl-set-row">
                <span className="rl-ord">{r.ord}</span>
                <span className="rl-type">{r.type}</span>
                <span className="rl-value">
                  <Highlight text={r.value} search={p.search} />
                </span>
              </div>
            ))}
          </div>
        )}
        {a.available && (a.truncated || !p.search) && a.total > rows.length && (
          <footer className="rl-footer">
            <span>
              {p.search ? t("ruleSet.showingMatches") : t("ruleSet.preview")} {t("ruleSet.rulesCount", { count: rows.length })} ·{" "}
              {p.search && a.truncated ? t("ruleSet.matchesTruncated", { matched: a.matched, total: a.total, count: a.total }) : t("ruleSet.loadedByCore", { count: a.total })}
            </span>
            {!p.search && <span className="rl-muted">{t("ruleSet.useSearch")}</span>}
          </footer>
        )}
      </>
    );
  }
  return (
    <div className="rl-source-panel" data-panel="ruleset" data-name={x.name}>
      <header className="rl-panel-head">
        <span className="rl-badge">{x.kind === "http" ? t("badge.http") : t("badge.file")}</span>
        <div>
          <h3>{x.name}</h3>
          <p className="rl-sub">{parts.join(" · ")}</p>
        </div>
      </header>
      {body}
    </div>
  );
}
