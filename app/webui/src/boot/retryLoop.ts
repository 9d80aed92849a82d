import type { Clock } from "../feedback/clock";

// Back-off after the n-th failure (from 0): 2, 4, 8, 16, then 30 s.
export const backoffMs = (n: number) => Math.min(2000 * 2 ** Math.min(n, 4), 30000);

export interface RetryLoop {
  start(): Promise<void>;
  retry(): Promise<void>;
  stop(): void;
}

// Runs attempts one at a time until one succeeds. A retry asked for while
// an attempt runs runs right after it; starting a run cancels a scheduled
// one. An attempt that throws counts as failed.
export function createRetryLoop(attempt: (isRetry: boolean) => Promise<boolean>, clock: Clock): RetryLoop {
  let running: Promise<void> | null = null;
  let retryAsked = false;
  let stopped = false;
  let failures = 0;
  let timer: unknown = null;
  const cancel = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };
  function run(isRetry: boolean): Promise<void> {
    if (stopped) return Promise.resolve();
    if (running) {
      if (isRetry) retryAsked = true;
      return running;
    }
    cancel();
    running = (async () => {
      let ok = false;
      try {
        ok = await attempt(isRetry);
      } catch {
        ok = false;
      }
      running = null;
      if (stopped) return;
      if (ok) {
        stopped = true;
        return;
      }
      const n = failures++;
      if (retryAsked) {
        retryAsked = false;
        void run(true);
        return;
      }
      timer = clock.setTimeout(() => {
        timer = null;
        void run(true);
      }, backoffMs(n));
    })();
    return running;
  }
  return {
    start: () => run(false),
    retry: () => run(true),
    stop() {
      stopped = true;
      cancel();
    },
  };
}
