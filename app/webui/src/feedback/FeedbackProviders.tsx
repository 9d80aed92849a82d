import type { ReactNode } from "react";
import { ConfirmProvider } from "./confirm";
import { KernelTaskProvider } from "./task";
import { ToastProvider } from "./toast";
import { realClock, type Clock } from "./clock";

// Outside in: toasts, confirmations, the task overlay.
export function FeedbackProviders({ children, clock = realClock }: { children: ReactNode; clock?: Clock }) {
  return (
    <ToastProvider clock={clock}>
      <ConfirmProvider>
        <KernelTaskProvider clock={clock}>{children}</KernelTaskProvider>
      </ConfirmProvider>
    </ToastProvider>
  );
}
