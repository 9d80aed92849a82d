// The shell's background hooks: traffic stream, connection count, selection
// sync, engine configuration and mode sync. They never show failures.
import { useEffect, useRef, useState } from "react";
import type { Clock } from "../feedback/clock";
import {
  kernelApiConfigs,
  kernelApiConnections,
  kernelApiProxiesFlat,
  kernelApiSetMode,
  kernelStatus,
  telemetryTrafficStart,
  telemetryTrafficStop,
} from "../ipc/commands";
import { KernelEvents, TelemetryEvents, type KernelStatus, type TrafficSample } from "../ipc/events";
import { subscribe } from "../ipc/listen";
import { useAppActions, useAppState, type Mode } from "./appState";
import { takeDeferredMode } from "./deferredMode";
import { pollWhileRunning } from "./poll";

const running = () => kernelStatus().then((s) => s.state === "running");
const onRunning = (fn: (r: boolean) => void) => subscribe<KernelStatus>(KernelEvents.stateChanged, (s) => fn(s.state === "running"));

// The engine's state as "kernel:state-changed" reports it; the status read at
// mount counts only when no event came first. Null until known.
export function useKernelState(): KernelStatus["state"] | null {
  const [kernel, setKernel] = useState<KernelStatus["state"] | null>(null);
  useEffect(() => {
    let alive = true;
    let heard = false;
    const off = subscribe<KernelStatus>(KernelEvents.stateChanged, (s) => {
      heard = true;
      setKernel(s?.state ?? null);
    });
    kernelStatus()
      .then((s) => alive && !heard && setKernel(s?.state ?? null))
      .catch((e) => console.debug("[useKernelState] status query failed:", e));
    return () => {
      alive = false;
      off();
    };
  }, []);
  return kernel;
}

export function useTrafficStream() {
  const { state } = useAppState();
  const actions = useAppActions();
  const connected = useRef(state.connected);
  connected.current = state.connected;

  useEffect(() => {
    if (!state.connected) {
      actions.resetTraffic();
      actions.resetSessionTotals();
    }
  }, [state.connected, actions]);

  useEffect(() => {
    let alive = true;
    const start = () => telemetryTrafficStart().catch((e) => console.debug("[useTrafficStream] start failed:", e));
    const stop = () => telemetryTrafficStop().catch((e) => console.debug("[useTrafficStream] stop failed:", e));
    const offTraffic = subscribe<TrafficSample>(TelemetryEvents.traffic, (p) => {
      if (connected.current && p) actions.pushTraffic(Number(p.up) || 0, Number(p.down) || 0);
    });
    const offState = subscribe<KernelStatus>(KernelEvents.stateChanged, (s) => {
      if (s.state === "running") void start();
      else {
        void stop();
        actions.resetTraffic();
      }
    });
    kernelStatus()
      .then((s) => alive && s.state === "running" && start())
      .catch((e) => console.debug("[useTrafficStream] initial status query failed:", e));
    return () => {
      alive = false;
      offTraffic();
      offState();
      void stop();
    };
  }, [actions]);
}

export function useConnectionsCount(clock?: Clock) {
  const actions = useAppActions();
  useEffect(() => {
    let alive = true;
    const p = pollWhileRunning({
      poll: () =>
        kernelApiConnections()
          .then((r) => {
            if (alive) actions.setConns(r?.connections?.length ?? 0);
          })
          .catch((e) => console.debug("[useConnectionsCount] poll failed:", e)),
      isRunning: running,
      onRunningChange: onRunning,
      intervalMs: 5000,
      onStop: () => actions.setConns(0),
      clock,
    });
    p.start();
    return () => {
      alive = false;
      p.dispose();
    };
  }, [actions, clock]);
}

// Node rates come from the service's node list; an entry counts when its
// display rate reads as a finite number above 0.
export function nodeRatesFrom(list: { name?: unknown; display_rate?: unknown }[] | null | undefined): Record<string, number> {
  const out: Record<string, number> = {};
  for (const e of list ?? []) {
    const r = typeof e.display_rate === "number" ? e.display_rate : typeof e.display_rate === "string" && e.display_rate.trim() !== "" ? Number(e.display_rate) : NaN;
    if (typeof e.name === "string" && Number.isFinite(r) && r > 0) out[e.name] = r;
  }
  return out;
}

export function useKernelSelectionSync(rates: Record<string, number> = {}, clock?: Clock) {
  const actions = useAppActions();
  useEffect(() => {
    let alive = true;
    const p = pollWhileRunning({
      poll: () =>
        kernelApiProxiesFlat()
          .then((r) => {
            if (!alive) return;
            const current = r?.current;
            const node = current
              ? { name: current, ping: r.nodes?.find((n) => n.name === current)?.delay ?? null, mult: rates[current] ?? 1 }
              : null;
            actions.syncKernelSelection(node, !!r?.usingSmart);
          })
          .catch((e) => console.debug("[useKernelSelectionSync] fetch failed:", e)),
      isRunning: running,
      onRunningChange: onRunning,
      intervalMs: 5000,
      clock,
    });
    p.start();
    return () => {
      alive = false;
      p.dispose();
    };
  }, [actions, rates, clock]);
}

export type EngineConfig = Record<string, unknown> & { mode?: string };

export function useKernelConfigs(): EngineConfig | null {
  const [config, setConfig] = useState<EngineConfig | null>(null);
  useEffect(() => {
    let alive = true;
    const fetch = () =>
      kernelApiConfigs()
        .then((c) => alive && setConfig(c ?? null))
        .catch((e) => {
          if (!alive) return;
          setConfig(null);
          console.debug("[useKernelConfigs] fetch failed:", e);
        });
    const off = subscribe<KernelStatus>(KernelEvents.stateChanged, (s) => {
      if (s.state === "running") void fetch();
      else setConfig(null);
    });
    void fetch();
    return () => {
      alive = false;
      off();
    };
  }, []);
  return config;
}

const MODES = ["rule", "global", "direct"];

export function useKernelModeSync(config: EngineConfig | null) {
  const { state } = useAppState();
  const actions = useAppActions();
  const uiMode = useRef(state.mode);
  uiMode.current = state.mode;
  const engineMode = config?.mode;
  useEffect(() => {
    if (engineMode === undefined || engineMode === null) return;
    if (!MODES.includes(engineMode)) {
      console.warn("[useKernelModeSync] kernel reported unknown mode:", engineMode);
      return;
    }
    const deferred = takeDeferredMode();
    if (deferred !== null) {
      if (deferred !== engineMode)
        kernelApiSetMode(deferred).catch((e) => {
          console.debug("[useKernelModeSync] pending mode delivery:", e);
          actions.setMode(engineMode as Mode);
        });
      return;
    }
    if (engineMode !== uiMode.current) actions.setMode(engineMode as Mode);
  }, [engineMode, actions]);
}
