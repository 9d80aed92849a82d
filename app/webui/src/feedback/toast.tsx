import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { realClock, type Clock } from "./clock";

export type ToastKind = "success" | "error" | "info" | "warn";
export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
  sub: string;
  duration: number;
  leaving: boolean;
}
export type ToastInput = Partial<Omit<Toast, "id" | "leaving">>;

export interface ToastApi {
  push(t: string | ToastInput): number;
  success(message: string, sub?: string): number;
  error(message: string, sub?: string): number;
  info(message: string, sub?: string): number;
  warn(message: string, sub?: string): number;
  dismiss(id: number): void;
}

const MAX_TOASTS = 5;
const LEAVE_MS = 220;
const Ctx = createContext<ToastApi | null>(null);

export function ToastProvider({ children, clock = realClock }: { children: ReactNode; clock?: Clock }) {
  const { t } = useTranslation("common");
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Map<number, unknown>());
  const nextId = useRef(1);

  const clear = useCallback(
    (id: number) => {
      const h = timers.current.get(id);
      if (h !== undefined) clock.clearTimeout(h);
      timers.current.delete(id);
    },
    [clock],
  );

  const dismiss = useCallback(
    (id: number) => {
      clear(id);
      setToasts((ts) => ts.map((x) => (x.id === id ? { ...x, leaving: true } : x)));
      timers.current.set(
        -id,
        clock.setTimeout(() => {
          timers.current.delete(-id);
          setToasts((ts) => ts.filter((x) => x.id !== id));
        }, LEAVE_MS),
      );
    },
    [clear, clock],
  );

  const push = useCallback(
    (input: string | ToastInput) => {
      const i = typeof input === "string" ? { message: input } : input;
      const kind = i.kind ?? "success";
      const id = nextId.current++;
      const toast: Toast = {
        id,
        kind,
        message: i.message || (kind === "error" ? t("toast.failed") : t("toast.done")),
        sub: i.sub ?? "",
        duration: i.duration ?? (kind === "error" ? 8000 : 2400),
        leaving: false,
      };
      setToasts((ts) => {
        const next = [...ts, toast];
        // The oldest goes at once, without its exit.
        for (const dropped of next.slice(0, Math.max(0, next.length - MAX_TOASTS))) clear(dropped.id);
        return next.slice(-MAX_TOASTS);
      });
      if (toast.duration > 0) timers.current.set(id, clock.setTimeout(() => dismiss(id), toast.duration));
      return id;
    },
    [clear, clock, dismiss, t],
  );

  useEffect(() => {
    const all = timers.current;
    return () => {
      for (const h of all.values()) clock.clearTimeout(h);
      all.clear();
    };
  }, [clock]);

  const api = useMemo<ToastApi>(
    () => ({
      push,
      dismiss,
      success: (message, sub) => push({ kind: "success", message, sub }),
      error: (message, sub) => push({ kind: "error", message, sub }),
      info: (message, sub) => push({ kind: "info", message, sub }),
      warn: (message, sub) => push({ kind: "warn", message, sub }),
    }),
    [push, dismiss],
  );

  return (
    <Ctx.Provider value={api}>
      {children}
      <section className="toasts" aria-label={t("toast.region")}>
        {toasts.map((x) => (
          <div
            key={x.id}
            className={`toast toast-${x.kind}${x.leaving ? " leaving" : ""}`}
            role={x.kind === "error" ? "alert" : "status"}
            aria-live={x.kind === "error" ? "assertive" : "polite"}
            data-toast-id={x.id}
          >
            <span className="toast-icon" aria-hidden>
              {x.kind === "error" ? "✕" : x.kind === "warn" ? "!" : "✓"}
            </span>
            <div className="toast-body">
              <div className="toast-message">{x.message}</div>
              {x.sub && <div className="toast-sub">{x.sub}</div>}
            </div>
            <button className="toast-close" aria-label={t("toast.close")} onClick={() => dismiss(x.id)}>
              ×
            </button>
          </div>
        ))}
      </section>
    </Ctx.Provider>
  );
}

export function useToast(): ToastApi {
  const api = useContext(Ctx);
  if (!api) throw new Error("useToast must be used inside <ToastProvider>");
  return api;
}
