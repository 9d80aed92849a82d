import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

export interface ConfirmRequest {
  title?: string;
  message?: string;
  detail?: string;
  confirmText?: string;
  cancelText?: string;
  tertiaryText?: string;
  tertiaryValue?: unknown;
  confirmValue?: unknown;
  cancelValue?: unknown;
  // Dangerous unless given as false.
  danger?: boolean;
}
export type Confirm = <T = unknown>(req: ConfirmRequest) => Promise<T>;

interface Queued {
  id: number;
  req: ConfirmRequest;
  answer: (v: unknown) => void;
}

const Ctx = createContext<Confirm | null>(null);

const svg = { width: 16, height: 16, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", strokeWidth: 2, strokeLinecap: "round" as const };
const TrashIcon = () => (
  <svg {...svg}>
    <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" />
  </svg>
);
const AlertIcon = () => (
  <svg {...svg}>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 7v6M12 16.5v.5" />
  </svg>
);

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const [queue, setQueue] = useState<Queued[]>([]);
  const nextId = useRef(1);

  const confirm = useCallback<Confirm>(
    (req) =>
      new Promise((resolve) => {
        const id = nextId.current++;
        setQueue((q) => [...q, { id, req, answer: resolve as (v: unknown) => void }]);
      }),
    [],
  );

  // Only the head can be answered, and only once.
  const answer = useCallback((id: number, value: unknown) => {
    setQueue((q) => {
      if (q[0]?.id !== id) return q;
      q[0].answer(value);
      return q.slice(1);
    });
  }, []);

  const head = queue[0];
  return (
    <Ctx.Provider value={confirm}>
      {children}
      {head && <ConfirmDialog key={head.id} item={head} onAnswer={answer} />}
    </Ctx.Provider>
  );
}

function ConfirmDialog({ item, onAnswer }: { item: Queued; onAnswer: (id: number, v: unknown) => void }) {
  const { t } = useTranslation("common");
  const { req, id } = item;
  const danger = req.danger !== false;
  const confirmValue = "confirmValue" in req ? req.confirmValue : true;
  const cancelValue = "cancelValue" in req ? req.cancelValue : false;
  const tertiaryValue = "tertiaryValue" in req ? req.tertiaryValue : "tertiary";
  const dialog = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (danger) dialog.current?.focus();
    else primary.current?.focus();
  }, [danger]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onAnswer(id, cancelValue);
      } else if (e.key === "Enter" && !danger) {
        // A focused button in the dialog acts by itself.
        const focused = document.activeElement;
        if (focused instanceof HTMLButtonElement && dialog.current?.contains(focused)) return;
        e.preventDefault();
        onAnswer(id, confirmValue);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [id, danger, confirmValue, cancelValue, onAnswer]);

  return (
    // A press outside cancels, but not the second press of a double click:
    // the first one may have opened this dialog (the title bar's close).
    <div className="modal-backdrop" data-testid="confirm-backdrop" onMouseDown={(e) => e.target === e.currentTarget && e.detail <= 1 && onAnswer(id, cancelValue)}>
      <div
        ref={dialog}
        className={`confirm${danger ? " danger" : ""}`}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={`confirm-title-${id}`}
        tabIndex={-1}
      >
        <header className="confirm-head">
          <span className="confirm-icon" aria-hidden>
            {danger ? <TrashIcon /> : <AlertIcon />}
          </span>
          <h2 id={`confirm-title-${id}`}>{req.title || t("confirm.title")}</h2>
        </header>
        <div className="confirm-body">
          {(req.message || t("confirm.message")).split("\n").map((line, i) => (
            <p key={i}>{line}</p>
          ))}
          {req.detail && <pre className="confirm-detail">{req.detail}</pre>}
        </div>
        <footer className="confirm-foot">
          <span className="confirm-hint">{danger ? t("confirm.hintDanger") : t("confirm.hint")}</span>
          <button className="btn" onClick={() => onAnswer(id, cancelValue)}>
            {req.cancelText || t("confirm.cancel")}
          </button>
          {req.tertiaryText && (
            <button className="btn" onClick={() => onAnswer(id, tertiaryValue)}>
              {req.tertiaryText}
            </button>
          )}
          <button
            ref={danger ? undefined : primary}
            className={danger ? "btn btn-danger" : "btn btn-primary"}
            onClick={() => onAnswer(id, confirmValue)}
          >
            {req.confirmText || (danger ? t("confirm.delete") : t("confirm.confirm"))}
          </button>
        </footer>
      </div>
    </div>
  );
}

// Outside the provider every question is answered no.
export function useConfirm(): Confirm {
  return useContext(Ctx) ?? (async () => false as never);
}
