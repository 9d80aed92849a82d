import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { realClock, type Clock } from "../feedback/clock";
import { useToast } from "../feedback/toast";
import { humanizeError } from "../i18n/errors";
import { appExitGuardSet, kernelStart, kernelStop, releaseInstanceLock, updateDownloadPage, updateSelfSupported } from "../ipc/commands";
import { checkUpdate, downloadUpdate, installUpdate, restartProcess, type Update } from "./updater";

export const FIRST_CHECK_MS = 8000;
export const CHECK_EVERY_MS = 3600000;

export type UpdatePhase = "idle" | "downloading" | "ready";
export interface AppUpdate {
  update: Update | null;
  phase: UpdatePhase;
  downloaded: number;
  total: number;
  sizeMB: string | null;
  dismissed: boolean;
  selfUpdateSupported: boolean;
  downloadPage: string | null;
  checking: boolean;
  startDownload(): void;
  relaunchNow(): void;
  dismiss(): void;
  checkNow(): Promise<ManualCheck>;
}
// What a check the user asked for found: an update (its version), none, a
// failure, or nothing because another check or the install runs.
export type ManualCheck = { outcome: "found"; version: string } | { outcome: "none" } | { outcome: "failed"; error: unknown } | { outcome: "busy" };

const Ctx = createContext<AppUpdate | null>(null);

export function useAppUpdate(): AppUpdate {
  const v = useContext(Ctx);
  if (!v) throw new Error("useAppUpdate must be used inside <UpdateProvider>");
  return v;
}

// Looks for an update 8 s after the shell shows and then hourly, downloads
// it when asked and installs it with the engine stopped.
export function UpdateProvider({ children, clock = realClock }: { children: ReactNode; clock?: Clock }) {
  const { t } = useTranslation("notices");
  const toast = useToast();
  const [update, setUpdate] = useState<Update | null>(null);
  const [phase, setPhase] = useState<UpdatePhase>("idle");
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState(0);
  const [sizeMB, setSizeMB] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [selfUpdateSupported, setSelfUpdateSupported] = useState(true);
  const [downloadPage, setDownloadPage] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);

  const busy = useRef(false);
  const alive = useRef(true);
  const latest = useRef({ update, phase, dismissed });
  latest.current = { update, phase, dismissed };
  const deps = useRef({ t, toast });
  deps.current = { t, toast };

  const check = useCallback(async () => {
    if (busy.current || latest.current.phase !== "idle") return;
    busy.current = true;
    try {
      const u = await checkUpdate();
      if (u && alive.current) {
        setUpdate(u);
        setPhase("idle");
        setDismissed(false);
      }
    } catch (e) {
      console.debug("[update] check failed:", e);
    } finally {
      busy.current = false;
    }
  }, []);

  // The manual check: like the scheduled one, but it reports what it found
  // and brings a dismissed card back.
  const checkNow = useCallback(async (): Promise<ManualCheck> => {
    const { update: known, phase: ph } = latest.current;
    if (busy.current) return { outcome: "busy" };
    if (ph !== "idle" && known) {
      setDismissed(false);
      return { outcome: "found", version: known.version };
    }
    busy.current = true;
    setChecking(true);
    try {
      const u = await checkUpdate();
      if (!u) return { outcome: "none" };
      if (alive.current) {
        setUpdate(u);
        setPhase("idle");
        setDismissed(false);
      }
      return { outcome: "found", version: u.version };
    } catch (error) {
      console.debug("[update] check failed:", error);
      return { outcome: "failed", error };
    } finally {
      busy.current = false;
      if (alive.current) setChecking(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    updateSelfSupported()
      .then((v) => alive.current && setSelfUpdateSupported(v !== false))
      .catch(() => {});
    updateDownloadPage()
      .then((v) => alive.current && setDownloadPage(typeof v === "string" && v ? v : null))
      .catch(() => {});
    let timer: unknown = null;
    const hourly = () => {
      timer = clock.setTimeout(() => {
        const s = latest.current;
        if (!s.update && !busy.current && !s.dismissed) void check();
        hourly();
      }, CHECK_EVERY_MS);
    };
    timer = clock.setTimeout(() => {
      void check();
      hourly();
    }, FIRST_CHECK_MS);
    return () => {
      alive.current = false;
      clock.clearTimeout(timer);
    };
  }, [check, clock]);

  const startDownload = useCallback(() => {
    const { update: u, phase: ph } = latest.current;
    if (!u || ph !== "idle") return;
    latest.current = { ...latest.current, phase: "downloading" };
    setPhase("downloading");
    setDownloaded(0);
    setTotal(0);
    setSizeMB(null);
    downloadUpdate(u.rid, (ev) => {
      if (!alive.current) return;
      if (ev.event === "Started") {
        const len = typeof ev.data?.contentLength === "number" ? ev.data.contentLength : 0;
        if (len > 0) {
          setTotal(len);
          setSizeMB((len / 1048576).toFixed(1));
        }
      } else if (ev.event === "Progress") {
        setDownloaded((d) => d + (ev.data?.chunkLength ?? 0));
      }
    })
      .then(() => alive.current && setPhase("ready"))
      .catch((e) => {
        const { t, toast } = deps.current;
        toast.error(t("update.downloadFailed"), t("update.downloadFailedSub"));
        console.debug("[update] download failed:", e);
        if (!alive.current) return;
        setPhase("idle");
        setDownloaded(0);
        setTotal(0);
      });
  }, []);

  const relaunchNow = useCallback(async () => {
    const { update: u, phase: ph } = latest.current;
    if (!u || ph !== "ready" || busy.current) return;
    busy.current = true;
    let stopped = false;
    try {
      await kernelStop().catch(() => {});
      stopped = true;
      await installUpdate(u.rid);
      await appExitGuardSet(false).catch(() => {});
      await releaseInstanceLock().catch(() => {});
      await restartProcess();
    } catch (e) {
      if (stopped) await kernelStart().catch(() => {});
      const { t, toast } = deps.current;
      toast.error(t("update.installFailed"), humanizeError("update.install", e));
      busy.current = false;
    }
  }, []);

  const value = useMemo<AppUpdate>(
    () => ({
      update,
      phase,
      downloaded,
      total,
      sizeMB,
      dismissed,
      selfUpdateSupported,
      downloadPage,
      checking,
      checkNow,
      startDownload,
      relaunchNow: () => void relaunchNow(),
      dismiss: () => setDismissed(true),
    }),
    [update, phase, downloaded, total, sizeMB, dismissed, selfUpdateSupported, downloadPage, checking, checkNow, startDownload, relaunchNow],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
