// The traffic-statistics card of the settings view: a draft that reaches
// the application only through the settings view's save.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useConfirm } from "../../feedback/confirm";
import { useToast } from "../../feedback/toast";
import { statsClear, statsGetEnabled, statsSetFlushInterval, statsSetPollInterval, statsSetTopN, statsStorageInfo } from "../../ipc/commands";
import { errorText } from "../../ipc/transport";
import { Card, ChoiceRow, SwitchRow } from "../../settings/controls";
import { formatBytes } from "../../state/format";
import { setStatsEnabled } from "./enabled";
import { choices, FLUSH_CHOICES, POLL_CHOICES, TOPN_CHOICES } from "./model";

export interface StatsSettings {
  enabled: boolean;
  pollIntervalSecs: number;
  flushIntervalSecs: number;
  listTopN: number;
}
interface StorageInfo {
  bytes: number;
  pollIntervalSecs: number;
  flushIntervalSecs: number;
  listTopN: number;
}
export const STATS_DEFAULTS: StatsSettings = { enabled: false, pollIntervalSecs: 2, flushIntervalSecs: 30, listTopN: 15 };
const same = (a: StatsSettings, b: StatsSettings) =>
  a.enabled === b.enabled && a.pollIntervalSecs === b.pollIntervalSecs && a.flushIntervalSecs === b.flushIntervalSecs && a.listTopN === b.listTopN;

export function useStatsSettingsDraft() {
  const [ready, setReady] = useState(false);
  const [applied, setApplied] = useState(STATS_DEFAULTS);
  const [draft, setDraft] = useState(STATS_DEFAULTS);
  const [bytes, setBytes] = useState(0);

  useEffect(() => {
    let alive = true;
    Promise.all([statsGetEnabled(), statsStorageInfo() as Promise<StorageInfo>]).then(
      ([enabled, info]) => {
        if (!alive) return;
        const s = { enabled: enabled === true, pollIntervalSecs: info.pollIntervalSecs, flushIntervalSecs: info.flushIntervalSecs, listTopN: info.listTopN };
        setApplied(s);
        setDraft(s);
        setBytes(Number(info.bytes) || 0);
        setReady(true);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const refreshBytes = useCallback(async () => {
    try {
      setBytes(Number(((await statsStorageInfo()) as StorageInfo).bytes) || 0);
    } catch {
      // Kept as it was.
    }
  }, []);
  const set = useCallback((p: Partial<StatsSettings>) => ready && setDraft((d) => ({ ...d, ...p })), [ready]);
  const save = useCallback(async () => {
    if (!ready) return;
    const next = { ...draft };
    if (draft.enabled !== applied.enabled) await setStatsEnabled(draft.enabled);
    if (draft.pollIntervalSecs !== applied.pollIntervalSecs) next.pollIntervalSecs = Number(await statsSetPollInterval(draft.pollIntervalSecs));
    if (draft.flushIntervalSecs !== applied.flushIntervalSecs) next.flushIntervalSecs = Number(await statsSetFlushInterval(draft.flushIntervalSecs));
    if (draft.listTopN !== applied.listTopN) next.listTopN = Number(await statsSetTopN(draft.listTopN));
    setApplied(next);
    setDraft(next);
    await refreshBytes();
  }, [ready, draft, applied, refreshBytes]);
  const revert = useCallback(() => setDraft(applied), [applied]);
  return { ready, draft, dirty: ready && !same(draft, applied), bytes, set, save, revert, refreshBytes };
}
export type StatsDraft = ReturnType<typeof useStatsSettingsDraft>;

export function StatsSettingsCard({ hook }: { hook: StatsDraft }) {
  const { t } = useTranslation("stats");
  const confirm = useConfirm();
  const toast = useToast();
  const { draft, set, bytes } = hook;
  const row = (label: string, base: number[], value: number, key: keyof StatsSettings, unit: "seconds" | "items") => (
    <ChoiceRow
      label={label}
      value={String(value)}
      options={choices(base, value).map((n) => [String(n), t(`settings.${unit}`, { n })] as [string, string])}
      onChange={(v) => set({ [key]: Number(v) })}
    />
  );
  const clear = async () => {
    const ok = await confirm<boolean>({
      title: t("settings.clearConfirmTitle"),
      message: t("settings.clearConfirmMessage"),
      confirmText: t("settings.clearConfirmOk"),
      cancelText: t("settings.clearConfirmCancel"),
      danger: true,
    });
    if (!ok) return;
    try {
      await statsClear();
      await hook.refreshBytes();
    } catch (e) {
      toast.error(t("settings.clearFailed"), errorText(e));
    }
  };
  return (
    <Card title={t("settings.title")} sub={t("settings.desc")}>
      <SwitchRow label={t("settings.toggle")} sub={t("settings.privacy")} value={draft.enabled} onChange={(v) => set({ enabled: v })} />
      {draft.enabled && (
        <>
          {row(t("settings.pollInterval"), POLL_CHOICES, draft.pollIntervalSecs, "pollIntervalSecs", "seconds")}
          {row(t("settings.flushInterval"), FLUSH_CHOICES, draft.flushIntervalSecs, "flushIntervalSecs", "seconds")}
          {row(t("settings.topN"), TOPN_CHOICES, draft.listTopN, "listTopN", "items")}
        </>
      )}
      {(draft.enabled || bytes > 0) && (
        <div className="st-settings-foot">
          <span>{t("settings.storage", { size: formatBytes(bytes) })}</span>
          <button className="btn btn-danger" onClick={() => void clear()}>
            {t("settings.clear")}
          </button>
        </div>
      )}
    </Card>
  );
}
