import { realClock, type Clock } from "../feedback/clock";

export interface PollOptions {
  poll: () => void | Promise<void>;
  isRunning: () => Promise<boolean>;
  // Calls back with every running change; returns the unsubscribe.
  onRunningChange: (fn: (running: boolean) => void) => () => void;
  intervalMs: number;
  onStop?: () => void;
  clock?: Clock;
}

// Polls while the engine runs: one poll at once, then one per interval,
// never two timers.
export function pollWhileRunning(o: PollOptions) {
  const clock = o.clock ?? realClock;
  let timer: unknown = null;
  let active = false;
  let disposed = false;
  let unsubscribe: (() => void) | null = null;

  const tick = () => {
    timer = clock.setTimeout(tick, o.intervalMs);
    void Promise.resolve()
      .then(o.poll)
      .catch(() => {});
  };
  const setRunning = (running: boolean) => {
    if (disposed) return;
    if (running) {
      if (active) return;
      active = true;
      tick();
    } else {
      active = false;
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      o.onStop?.();
    }
  };

  return {
    start() {
      unsubscribe = o.onRunningChange(setRunning);
      o.isRunning().then(setRunning, () => setRunning(false));
    },
    dispose() {
      disposed = true;
      active = false;
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      unsubscribe?.();
    },
    pollNow() {
      if (active) void Promise.resolve().then(o.poll).catch(() => {});
    },
  };
}
