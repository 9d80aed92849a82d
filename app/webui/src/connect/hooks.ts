import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useToast } from "../feedback/toast";
import { shouldResumeTun, takeoverClear, takeoverGetMode, takeoverGetSession, traySetStatus, type KernelStatus } from "../ipc/commands";
import { KernelEvents, TakeoverEvents, TrayEvents } from "../ipc/events";
import { useListen } from "../ipc/listen";
import { connectToggle } from "../shell/registry";
import { useAppState, type AppState } from "../state/appState";
import { connectFlags, isActiveSession, trayStatus } from "./flags";
import { useConnectGuard } from "./guard";

// After the web UI is rebuilt while the application kept the connection,
// the shell comes back connected with the first start time.
export function useLightweightConnectionRestore() {
  const { actions } = useAppState();
  useEffect(() => {
    let alive = true;
    takeoverGetSession()
      .then((s) => {
        if (!alive) return;
        if (isActiveSession(s)) actions.setConnected(s);
        else if (s?.takeover && s.takeover !== "none") console.warn("[useLightweightConnectionRestore] active session missing start time");
      })
      .catch((e) => console.warn("[useLightweightConnectionRestore] snapshot failed:", e));
    return () => {
      alive = false;
    };
  }, [actions]);
}

// After an elevated relaunch the UI connects with TUN by itself, once in
// the page's life.
export function useResumeTun(toggle: () => Promise<void>) {
  const { state, actions } = useAppState();
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    let alive = true;
    shouldResumeTun()
      .then((yes) => {
        if (!alive || yes !== true || connectFlags.resumeConsumed) return;
        connectFlags.resumeConsumed = true;
        actions.setTakeover("tun");
        setArmed(true);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [actions]);
  useEffect(() => {
    if (!armed || state.takeover !== "tun" || state.connected) return;
    setArmed(false);
    void toggle();
  }, [armed, state.takeover, state.connected, toggle]);
}

// An engine that fails while connected takes the takeover down with it,
// once per failure; so does a TUN the engine could not start again.
export function useTakeoverFailureCleanup() {
  const { t } = useTranslation("notices");
  const { state, actions } = useAppState();
  const toast = useToast();
  const latest = useRef<AppState>(state);
  latest.current = state;
  const previous = useRef<string | null>(null);
  useListen<KernelStatus>(KernelEvents.stateChanged, async (p) => {
    const was = previous.current;
    previous.current = p?.state ?? null;
    if (p?.state !== "failed" || was === "failed" || !latest.current.connected) return;
    try {
      await takeoverClear(latest.current.takeover, false);
    } catch (e) {
      console.warn("[useTakeoverFailureCleanup] takeoverClear failed:", e);
    }
    actions.endConnection();
    toast.warn(t("takeover.reverted"), t("takeover.revertedSub"));
  });
  // The application already ended a TUN takeover whose TUN the engine could
  // not start again; the user hears why.
  useListen<string>(TakeoverEvents.tunFailed, (text) => {
    if (!latest.current.connected) return;
    actions.endConnection();
    toast.error(t("takeover.tunLost"), typeof text === "string" && text ? text.replace(/^kernel: /, "") : t("takeover.tunLostSub"));
  });
}

export function useTrayStatusSync() {
  const { state } = useAppState();
  const status = trayStatus(state.connected, state.takeover);
  useEffect(() => {
    traySetStatus(status).catch((e) => console.warn("[useTrayStatusSync] tray_set_status failed:", e));
  }, [status]);
  useEffect(() => () => void traySetStatus("idle").catch(() => {}), []);
}

// Every tray click runs the latest toggle.
export function useTrayToggle(toggle: () => Promise<void>) {
  useListen(TrayEvents.toggleConnect, () => void toggle());
}

// The dashboard marks a simulated takeover; asked once per mount.
export function useTakeoverMode(): "real" | "dry-run" | null {
  const [mode, setMode] = useState<"real" | "dry-run" | null>(null);
  useEffect(() => {
    let alive = true;
    takeoverGetMode()
      .then((m) => alive && (m === "real" || m === "dry-run") && setMode(m))
      .catch((e) => console.warn("[useTakeoverMode] query failed:", e));
    return () => {
      alive = false;
    };
  }, []);
  return mode;
}

// Mounted first by the shell: lightweight restore, then resume TUN.
export function useConnectRestoreHooks() {
  const toggle = useConnectGuard();
  useLightweightConnectionRestore();
  useResumeTun(toggle);
}

// Mounted after the background sync: failure clean-up, tray status and
// the tray toggle; the top bar's connect button gets the toggle here.
export function useConnectTrayHooks() {
  const toggle = useConnectGuard();
  useTakeoverFailureCleanup();
  useTrayStatusSync();
  useTrayToggle(toggle);
  const latest = useRef(toggle);
  latest.current = toggle;
  useEffect(() => {
    connectToggle.set({ run: () => void latest.current() });
    return () => connectToggle.set(null);
  }, []);
}
