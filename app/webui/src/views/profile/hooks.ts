// The sync state and the two configuration texts, following the
// application's config events; the shell's node badge reads the same text.
import { useCallback, useEffect, useState } from "react";
import { configGetNormalizedRawYaml, configGetYaml, configSetInterval, configSnapshot, configSync } from "../../ipc/commands";
import { ConfigEvents } from "../../ipc/events";
import { subscribe } from "../../ipc/listen";
import { errorText } from "../../ipc/transport";
import { proxyCount } from "../../shell/registry";
import { countConfig } from "./model";

export type SyncInterval = "manual" | "hourly" | "six-hourly" | "daily";
export interface SyncSnapshot {
  has_yaml: boolean;
  last_synced_at_ms: number | null;
  last_synced_from: string | null;
  last_error: string | null;
  interval: SyncInterval;
  is_syncing: boolean;
}

export function useSubscribeConfig() {
  const [snap, setSnap] = useState<SyncSnapshot | null>(null);
  useEffect(() => {
    let alive = true;
    const take = (p: unknown) => {
      if (alive && p && typeof p === "object") setSnap(p as SyncSnapshot);
    };
    const off1 = subscribe(ConfigEvents.stateChanged, take);
    const off2 = subscribe(ConfigEvents.settingsChanged, take);
    configSnapshot().then(take, (e) => console.error("[useSubscribeConfig] snapshot failed:", errorText(e)));
    return () => {
      alive = false;
      off1();
      off2();
    };
  }, []);
  const syncNow = useCallback(() => configSync(), []);
  const setInterval = useCallback((v: SyncInterval) => configSetInterval(v), []);
  return {
    hasYaml: snap?.has_yaml ?? false,
    lastSyncedAtMs: snap?.last_synced_at_ms ?? null,
    lastSyncedFrom: snap?.last_synced_from ?? null,
    lastError: snap?.last_error ?? null,
    interval: snap?.interval ?? "six-hourly",
    isSyncing: snap?.is_syncing ?? false,
    isLoading: snap === null,
    syncNow,
    setInterval,
  };
}

function useFetchedText(fetch: () => Promise<string>, enabled: boolean, unit: string) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    const load = () =>
      fetch().then(
        (y) => alive && setText(typeof y === "string" ? y : null),
        (e) => console.error(`[${unit}] fetch failed:`, errorText(e)),
      );
    void load();
    const off = subscribe(ConfigEvents.synced, () => void load());
    return () => {
      alive = false;
      off();
    };
  }, [fetch, enabled, unit]);
  return text;
}

export const useSubscribeYaml = () => useFetchedText(configGetYaml, true, "useSubscribeYaml");
export const useSubscribeNormalizedRawYaml = (enabled: boolean) => useFetchedText(configGetNormalizedRawYaml, enabled, "useSubscribeNormalizedRawYaml");

// Mounted by the shell: the proxies of the synced configuration feed the
// sidebar's node badge.
export function NodeBadgeFeed() {
  const yaml = useSubscribeYaml();
  useEffect(() => {
    if (yaml !== null) proxyCount.set(countConfig(yaml).proxies);
  }, [yaml]);
  return null;
}
