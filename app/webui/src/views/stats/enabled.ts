// Whether traffic statistics are on: one value for the whole page, read
// once (again only after a failed read), shared by the sidebar's entry and
// the settings card.
import { useEffect, useState } from "react";
import { statsGetEnabled, statsSetEnabled } from "../../ipc/commands";
import { statsEnabled as sidebarEntry } from "../../shell/registry";

let known: boolean | null = null;
let pending: Promise<void> | null = null;
const subscribers = new Set<(v: boolean | null, loading: boolean) => void>();

function publish(loading: boolean) {
  sidebarEntry.set(known === true);
  for (const s of [...subscribers]) s(known, loading);
}

export function readStatsEnabled(): Promise<void> {
  if (known !== null) return Promise.resolve();
  pending ??= statsGetEnabled().then(
    (v) => {
      known = v === true;
      pending = null;
      publish(false);
    },
    (e) => {
      pending = null;
      console.debug("[useStatsEnabled] read failed:", e);
      publish(false);
    },
  );
  return pending;
}

export async function setStatsEnabled(flag: boolean) {
  await statsSetEnabled(flag);
  known = flag;
  publish(false);
}

export function useStatsEnabled() {
  const [state, setState] = useState(() => ({ value: known, loading: known === null }));
  useEffect(() => {
    const fn = (value: boolean | null, loading: boolean) => setState({ value, loading: value === null && loading });
    subscribers.add(fn);
    if (known === null) void readStatsEnabled();
    else setState({ value: known, loading: false });
    return () => void subscribers.delete(fn);
  }, []);
  return { enabled: state.value === true, loading: state.loading, setEnabled: setStatsEnabled };
}

// For tests: forget the value.
export function resetStatsEnabled() {
  known = null;
  pending = null;
  sidebarEntry.set(false);
}
