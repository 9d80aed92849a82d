// The runtime shutdown that ends a session's application-side services, and
// the chain of that work which a sign-in waits for.
import { configShutdown, subscriptionShutdown, takeoverShutdown } from "../ipc/commands";
import { errorText } from "../ipc/transport";
import { sessionStore, type Notice } from "./store";

let pending: Promise<unknown> = Promise.resolve();

// Other parts of the page forget their session state here (the logs view
// empties its in-memory list).
export const runtimeShutdownHooks = new Set<() => void>();

export interface ShutdownOptions {
  // A user's sign-out: a failed session_clear is retried once, then the
  // caller hears of it, since the stored token would sign the user back in.
  onClearFailed?: () => void;
}

export function runtimeShutdown(notice: Notice = null, opts: ShutdownOptions = {}): Promise<void> {
  const work = Promise.allSettled([
    takeoverShutdown().catch((e) => console.error("[sessionRevocation] runtime shutdown failed:", errorText(e))),
    subscriptionShutdown(),
    configShutdown(),
    sessionStore.clear(notice).then(async (removed) => {
      if (removed || !opts.onClearFailed) return;
      if (!(await sessionStore.clearAgain())) opts.onClearFailed();
    }),
  ]);
  const prev = pending;
  const chained = prev.then(
    () => work,
    () => work,
  );
  pending = chained;
  for (const h of [...runtimeShutdownHooks]) {
    try {
      h();
    } catch (e) {
      console.error("[sessionRevocation] shutdown hook failed:", errorText(e));
    }
  }
  return chained.then(() => undefined);
}

// Until the pending work no longer changes while awaited.
export async function waitForSignOutWork() {
  for (;;) {
    const p = pending;
    await p.catch(() => {});
    if (p === pending) return;
  }
}
