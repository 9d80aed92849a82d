// Stand-in until the connect module lands here: the connect toggle and the
// takeover switch as the dashboard uses them, reduced to their main road
// (engine up, takeover applied or cleared, switch between kinds).
import { useCallback, useRef } from "react";
import { useToast } from "../feedback/toast";
import { humanizeError } from "../i18n/errors";
import { kernelStart, kernelStatus, takeoverApply, takeoverClear, takeoverSwitch } from "../ipc/commands";
import { useAppActions, useAppState } from "../state/appState";

let toggling = false;
let switching = false;

async function waitForEngine(limitMs = 6000) {
  const until = Date.now() + limitMs;
  let s = await kernelStatus().catch(() => null);
  if (s && (s.state === "stopped" || s.state === "failed")) await kernelStart().catch(() => {});
  for (;;) {
    s = await kernelStatus().catch(() => null);
    if (s?.state === "running") return;
    if (Date.now() > until) throw new Error(s?.state === "failed" ? (s.error ?? "Kernel failed to start") : "Kernel startup timed out, please try again");
    await new Promise((r) => setTimeout(r, 200));
  }
}

export function useConnectGuard(): () => void {
  const { state } = useAppState();
  const actions = useAppActions();
  const toast = useToast();
  const latest = useRef(state);
  latest.current = state;
  return useCallback(() => {
    const s = latest.current;
    if (toggling || switching || s.switchingTo) return;
    toggling = true;
    actions.setConnecting(true);
    void (async () => {
      try {
        if (s.connected) {
          await takeoverClear(s.takeover, true);
          actions.endConnection();
          return;
        }
        await waitForEngine();
        const session = await takeoverApply(s.takeover);
        if (!session || session.takeover === "none" || typeof session.connectedSinceMs !== "number") throw new Error("takeover_apply returned no active session");
        actions.setConnected(session);
      } catch (e) {
        toast.error("", humanizeError(s.connected ? "connect.disconnect" : "connect.enable", e));
      } finally {
        actions.setConnecting(false);
        toggling = false;
      }
    })();
  }, [actions, toast]);
}

export function useTakeoverSwitch(): { switchingTo: string | null; pick: (kind: string) => void } {
  const { state } = useAppState();
  const actions = useAppActions();
  const toast = useToast();
  const latest = useRef(state);
  latest.current = state;
  const pick = useCallback(
    (kind: string) => {
      const s = latest.current;
      if (switching || s.switchingTo || kind === s.takeover) return;
      if (!s.connected) return actions.setTakeover(kind);
      switching = true;
      actions.setSwitchingTo(kind);
      takeoverSwitch(s.takeover, kind)
        .then(() => actions.setTakeover(kind))
        .catch((e) => toast.error("", humanizeError("takeover.switch", e)))
        .finally(() => {
          actions.setSwitchingTo(null);
          switching = false;
        });
    },
    [actions, toast],
  );
  return { switchingTo: state.switchingTo, pick };
}
