import { createContext, useCallback, useContext, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { realClock, sleep, type Clock } from "./clock";

export interface KernelTask<T = unknown> {
  label: string;
  sub?: string;
  needsRestart?: boolean;
  work?: () => Promise<T>;
  done?: string;
  writingMs?: number;
  restartMs?: number;
  doneMs?: number;
}
export type RunTask = <T>(task: KernelTask<T>) => Promise<T>;

interface Shown {
  phases: { label: string; sub: string }[];
  phase: number;
  done: string | null;
  failed: boolean;
}

const Ctx = createContext<RunTask | null>(null);

export function KernelTaskProvider({ children, clock = realClock }: { children: ReactNode; clock?: Clock }) {
  const { t } = useTranslation("common");
  const [shown, setShown] = useState<Shown | null>(null);
  const chain = useRef<Promise<unknown>>(Promise.resolve());

  const runOne = useCallback(
    async <T,>(task: KernelTask<T>): Promise<T> => {
      const phases = [{ label: task.label, sub: task.sub ?? "" }];
      if (task.needsRestart) phases.push({ label: t("task.restarting"), sub: t("task.restartingSub") });
      setShown({ phases, phase: 0, done: null, failed: false });
      const writingMs = task.writingMs ?? 700 + clock.random() * 400;
      const restartMs = task.restartMs ?? 1200 + clock.random() * 600;
      const doneMs = task.doneMs ?? 620;
      const work = (task.work ?? (async () => undefined as T))().then(
        (value) => ({ ok: true as const, value }),
        (error: unknown) => ({ ok: false as const, error }),
      );
      const [outcome] = await Promise.all([work, sleep(clock, writingMs)]);
      if (task.needsRestart && outcome.ok) {
        setShown((s) => s && { ...s, phase: 1 });
        await sleep(clock, restartMs);
      }
      setShown((s) => s && { ...s, done: outcome.ok ? task.done || t("task.done") : t("task.failed"), failed: !outcome.ok });
      await sleep(clock, doneMs);
      setShown(null);
      if (!outcome.ok) throw outcome.error;
      return outcome.value;
    },
    [clock, t],
  );

  // Strictly one after another; an earlier failure does not break the chain.
  const run = useCallback<RunTask>(
    (task) => {
      const next = chain.current.catch(() => {}).then(() => runOne(task));
      chain.current = next.catch(() => {});
      return next;
    },
    [runOne],
  );

  return (
    <Ctx.Provider value={run}>
      {children}
      {shown && <TaskOverlay shown={shown} />}
    </Ctx.Provider>
  );
}

function TaskOverlay({ shown }: { shown: Shown }) {
  const { t } = useTranslation("common");
  const p = shown.phases[shown.phase];
  const done = shown.done !== null;
  return (
    <div className={`task-overlay${shown.failed ? " failed" : ""}`} role="status" aria-live="polite" data-testid="task-overlay">
      <div className="task-card">
        <div className="task-tag">
          <span className="task-pulse" />
          TAMRIX{t("task.tag")}
        </div>
        <div className={done ? "task-mark" : "task-spinner"} aria-hidden>
          {done ? (shown.failed ? "✕" : "✓") : ""}
        </div>
        <div className="task-label">{done ? shown.done : p.label}</div>
        <div className="task-sub">{done ? (shown.failed ? t("task.aborted") : t("task.committed")) : p.sub}</div>
        {shown.phases.length === 2 && (
          <div className="task-phases">
            {shown.phases.map((_, i) => (
              <span key={i} className={i === shown.phase ? "current" : ""} />
            ))}
          </div>
        )}
        {!done && <div className="task-sweep" />}
      </div>
    </div>
  );
}

export function useKernelTask(): RunTask {
  const run = useContext(Ctx);
  if (!run) throw new Error("useKernelTask must be used inside <KernelTaskProvider>");
  return run;
}
