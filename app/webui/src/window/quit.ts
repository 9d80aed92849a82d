import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useConfirm } from "../feedback/confirm";
import { useKernelTask } from "../feedback/task";
import { appExitGuardSet, appQuit, kernelStop, takeoverClear, windowDestroy } from "../ipc/commands";
import { AppEvents, WindowEvents } from "../ipc/events";
import { subscribe } from "../ipc/listen";
import { withTimeout } from "../ipc/timeout";
import { useAppState, type AppState } from "../state/appState";

export const APP_NAME = "TAMRIX";

// Leaving while the shell is up: confirm, clear the takeover, stop the
// engine, then quit. At most one ritual at a time.
export function useQuitRitual() {
  const { t } = useTranslation("shell");
  const confirm = useConfirm();
  const runTask = useKernelTask();
  const { state } = useAppState();
  const latest = useRef<AppState>(state);
  latest.current = state;
  const deps = useRef({ t, confirm, runTask });
  deps.current = { t, confirm, runTask };

  useEffect(() => {
    let asking = false;
    let quitting = false;
    const ritual = async () => {
      if (asking || quitting) return;
      asking = true;
      const s = latest.current;
      const { t, confirm, runTask } = deps.current;
      const ok = await confirm<boolean>({
        title: t("quit.title", { appName: APP_NAME }),
        message: s.connected ? t("quit.messageConnected") : t("quit.messageIdle"),
        detail: s.connected && s.currentNode ? t("quit.detail", { nodeName: s.currentNode.name, count: s.conns }) : undefined,
        confirmText: t("quit.confirm"),
        cancelText: t("quit.cancel"),
      });
      asking = false;
      if (!ok) return;
      quitting = true;
      if (s.connected) {
        await runTask({
          label: t("quit.disconnecting"),
          sub: t("quit.disconnectingSub"),
          done: t("quit.disconnected"),
          work: () => withTimeout(takeoverClear(s.takeover, false), 4000, "takeover clear"),
        }).catch(() => {});
      }
      await runTask({
        label: t("quit.stopping"),
        sub: t("quit.stoppingSub"),
        done: t("quit.stopped"),
        work: () => withTimeout(kernelStop(), 4000, "kernel stop"),
      }).catch(() => {});
      await appQuit().catch(() => windowDestroy().catch(() => {}));
    };
    appExitGuardSet(true).catch(() => {});
    // Listening to the close request prevents the close.
    const offClose = subscribe(WindowEvents.closeRequested, () => void ritual());
    const offExit = subscribe(AppEvents.exitRequested, () => void ritual());
    return () => {
      offClose();
      offExit();
      appExitGuardSet(false).catch(() => {});
    };
  }, []);
}

// Outside the shell a close simply ends the window.
export function useQuitOnClose() {
  useEffect(
    () =>
      subscribe(WindowEvents.closeRequested, () =>
        windowDestroy().catch((e) => console.error("[useQuitOnClose] window destroy failed", e)),
      ),
    [],
  );
}
