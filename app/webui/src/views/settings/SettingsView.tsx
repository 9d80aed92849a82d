// The settings view: the seven sections as drafts, the dirty bar, one Save
// for every changed section with its phases, Discard and the reset of the
// whole document.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { realClock, sleep, type Clock } from "../../feedback/clock";
import { useToast } from "../../feedback/toast";
import { configLoad, configResetAll, configSaveSection, netInterfaces, resourcesInventory, traySetAutostart } from "../../ipc/commands";
import { errorText } from "../../ipc/transport";
import { PendingBar } from "../../settings/controls";
import type { InterfaceItem, RuleSetItem } from "../../settings/ExclusionEditor";
import { FALLBACK_DOCUMENT } from "../../settings/defaults";
import { useStatsSettingsDraft } from "../stats";
import { useResetConfirm } from "./cards";
import { dirtySections, draftsFrom, isDirty, joinLabels, SECTIONS, type Drafts, type Section, type SectionId } from "./model";
import { CorePage, DnsPage, GeneralPage, SnifferPage, SysproxyPage, TunPage, type SetDraft } from "./pages";
import { ResourcesPage } from "./resourcesPage";
import "./settings.css";

export const WRITING_MIN_MS = 300;
export const RESTART_MS = 900;
export const DONE_MS = 500;

type Phase = { label: string; sub?: string } | { done: true } | null;

export function SettingsView({ clock = realClock }: { clock?: Clock }) {
  const { t } = useTranslation("settings");
  const { t: ts } = useTranslation("stats");
  const toast = useToast();
  const confirmReset = useResetConfirm();
  const stats = useStatsSettingsDraft();
  const [drafts, setDrafts] = useState<Drafts | null>(null);
  const [selected, setSelected] = useState<SectionId>("sysproxy");
  const [saving, setSaving] = useState(false);
  const [phase, setPhase] = useState<Phase>(null);
  const [interfaces, setInterfaces] = useState<InterfaceItem[]>([]);
  const [ruleSets, setRuleSets] = useState<RuleSetItem[]>([]);

  const alive = useRef(true);
  const savingNow = useRef(false);
  const latest = useRef({ drafts, stats });
  latest.current = { drafts, stats };

  useEffect(() => {
    alive.current = true;
    configLoad().then(
      (doc) => alive.current && setDrafts(draftsFrom(doc)),
      (e) => {
        if (!alive.current) return;
        toast.error(t("view.loadFailed"), errorText(e));
        setDrafts(draftsFrom(FALLBACK_DOCUMENT));
      },
    );
    // The pickers' items, once; a failure leaves a list empty.
    netInterfaces().then(
      (l) => alive.current && Array.isArray(l) && setInterfaces(l as InterfaceItem[]),
      () => {},
    );
    resourcesInventory().then(
      (inv) => {
        const p = (inv as { providers?: unknown } | null)?.providers;
        if (alive.current && Array.isArray(p)) setRuleSets(p as RuleSetItem[]);
      },
      () => {},
    );
    return () => {
      alive.current = false;
    };
    // Loaded once per mount.
  }, []);

  const setDraft = useCallback(
    (id: SectionId): SetDraft =>
      (change) =>
        setDrafts((all) => {
          if (!all) return all;
          const cur = all[id];
          const draft = typeof change === "function" ? change(cur.draft) : { ...cur.draft, ...change };
          return { ...all, [id]: { ...cur, draft } };
        }),
    [],
  );
  // One stable setter per section, so that pages keep their inputs.
  const setters = useRef<Record<string, SetDraft>>({});
  const setterOf = (id: SectionId) => (setters.current[id] ??= setDraft(id));

  const label = (id: SectionId) => t(`sections.${id}`);

  const save = async () => {
    const { drafts: all, stats: st } = latest.current;
    if (savingNow.current || !all) return;
    const dirty = dirtySections(all);
    if (dirty.length === 0 && !st.dirty) return;
    savingNow.current = true;
    setSaving(true);
    const restart = dirty.some((s) => s.restart);
    setPhase({ label: t("save.writing"), sub: dirty.length > 1 ? t("save.writingSub", { count: dirty.length }) : "writing config" });
    const sent = dirty.map((s) => ({ id: s.id, value: all[s.id].draft }));
    const [results] = await Promise.all([Promise.allSettled(sent.map((s) => configSaveSection(s.id, s.value))), sleep(clock, WRITING_MIN_MS)]);
    const failed: SectionId[] = [];
    results.forEach((r, i) => {
      if (r.status === "rejected") {
        failed.push(sent[i].id);
        console.error("config_save_section failed", sent[i].id, r.reason);
      }
    });
    const done = () => {
      savingNow.current = false;
      if (!alive.current) return;
      setPhase(null);
      setSaving(false);
    };
    if (alive.current) {
      // What was sent is what is applied now; an edit made meanwhile stays dirty.
      setDrafts((cur) => {
        if (!cur) return cur;
        const next = { ...cur };
        sent.forEach((s, i) => {
          if (results[i].status === "fulfilled") next[s.id] = { ...next[s.id], applied: s.value };
        });
        return next;
      });
    }
    const general = sent.find((s, i) => s.id === "general" && results[i].status === "fulfilled");
    if (general) void traySetAutostart(general.value.autostart === true).catch(() => {});
    if (failed.length > 0) {
      toast.error(t("save.failed"), joinLabels(failed.map(label)));
      return done();
    }
    if (st.dirty) {
      try {
        await st.save();
      } catch (e) {
        console.error("stats save failed", e);
        toast.error(t("save.failed"), ts("settings.title"));
        return done();
      }
    }
    if (restart && alive.current) {
      setPhase({ label: t("save.restarting"), sub: t("save.restartingSub") });
      await sleep(clock, RESTART_MS);
    }
    if (alive.current) setPhase({ done: true });
    await sleep(clock, DONE_MS);
    done();
  };

  const discard = () => {
    if (savingNow.current) return;
    setDrafts((all) => all && (Object.fromEntries(Object.entries(all).map(([id, d]) => [id, isDirty(d) ? { ...d, draft: d.applied } : d])) as Drafts));
    latest.current.stats.revert();
  };

  const resetAll = async () => {
    if (!(await confirmReset())) return;
    try {
      const doc = await configResetAll();
      if (!alive.current) return;
      setDrafts(draftsFrom(doc));
      toast.success(t("reset.done"));
    } catch (e) {
      toast.error(t("reset.failed"), errorText(e));
    }
  };

  if (!drafts) {
    return (
      <section className="settings-view se-loading" data-view-body="settings">
        {t("view.loading")}
      </section>
    );
  }

  const dirty = dirtySections(drafts);
  const dirtyLabels = [...dirty.map((s) => label(s.id)), ...(stats.dirty ? [ts("settings.title")] : [])];
  const page = (id: SectionId) => {
    const props = { v: drafts[id].draft as Section, set: setterOf(id) };
    switch (id) {
      case "sysproxy":
        return <SysproxyPage {...props} />;
      case "tun":
        return <TunPage {...props} interfaces={interfaces} ruleSets={ruleSets} />;
      case "dns":
        return <DnsPage {...props} />;
      case "sniffer":
        return <SnifferPage {...props} />;
      case "kelvan":
        return <CorePage {...props} />;
      case "resources":
        return ResourcesPage ? <ResourcesPage /> : <ResourcesFallback />;
      case "general":
        return <GeneralPage {...props} stats={stats} onReset={() => void resetAll()} />;
    }
  };

  return (
    <section className="settings-view" data-view-body="settings">
      <nav className="se-sections">
        {SECTIONS.map((s) => (
          <button
            key={s.id}
            className={`se-section${selected === s.id ? " selected" : ""}`}
            data-section={s.id}
            aria-current={selected === s.id ? "page" : undefined}
            disabled={saving}
            onClick={() => setSelected(s.id)}
          >
            <span className="se-section-icon" aria-hidden>
              {s.icon}
            </span>
            <span className="se-section-text">
              <span className="se-section-label">{label(s.id)}</span>
              <span className="se-section-sub">{s.sub}</span>
            </span>
            {isDirty(drafts[s.id]) && <span className="se-dot" title={t("view.unsavedDot")} data-testid={`dirty-${s.id}`} />}
          </button>
        ))}
      </nav>
      <div className="se-main">
        <div className="se-scroll">
          {dirtyLabels.length > 0 && (
            <PendingBar
              title={dirtyLabels.length > 1 ? `${t("dirty.title")} · ${t("dirty.count", { count: dirtyLabels.length })}` : t("dirty.title")}
              hint={t("dirty.hint")}
              labels={dirtyLabels}
              discardLabel={t("dirty.discard")}
              saveLabel={t("dirty.save")}
              savingLabel={t("dirty.saving")}
              onSave={() => void save()}
              onDiscard={discard}
              saving={saving}
            />
          )}
          {SECTIONS.map((s) => (
            <div key={s.id} className="se-page" data-page={s.id} hidden={selected !== s.id}>
              {page(s.id)}
            </div>
          ))}
        </div>
        {phase && <PhaseOverlay phase={phase} />}
      </div>
    </section>
  );
}

function PhaseOverlay({ phase }: { phase: NonNullable<Phase> }) {
  const { t } = useTranslation("settings");
  const done = "done" in phase;
  return (
    <div className="se-phase" role="status" aria-live="polite" data-testid="settings-phase">
      <div className="se-phase-card">
        {done ? (
          <span className="se-phase-check" aria-hidden>
            ✓
          </span>
        ) : (
          <span className="spin" aria-hidden />
        )}
        <div className="se-phase-label" data-testid="settings-phase-label">
          {done ? t("save.applied") : phase.label}
        </div>
        {!done && phase.sub && (
          <div className="se-phase-sub mono" data-testid="settings-phase-sub">
            {phase.sub}
          </div>
        )}
        {!done && <div className="se-phase-bar" />}
      </div>
    </div>
  );
}

// Until the external-resources page is plugged in, its section shows its
// title only.
function ResourcesFallback() {
  const { t } = useTranslation("settings");
  return (
    <header className="page-header">
      <div>
        <h1 className="page-title">{t("sections.resources")}</h1>
      </div>
    </header>
  );
}
