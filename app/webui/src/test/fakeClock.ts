import { act } from "@testing-library/react";
import type { Clock } from "../feedback/clock";

// Timers that run only when the test moves time on.
export class FakeClock implements Clock {
  t = 0;
  private seq = 1;
  private timers = new Map<number, { at: number; fn: () => void }>();
  constructor(private rnd = 0) {}
  now = () => this.t;
  random = () => this.rnd;
  setTimeout = (fn: () => void, ms: number) => {
    const id = this.seq++;
    this.timers.set(id, { at: this.t + Math.max(0, ms), fn });
    return id;
  };
  clearTimeout = (h: unknown) => void this.timers.delete(h as number);
  pending() {
    return this.timers.size;
  }
  // Runs every timer due within ms, in time order, letting promises settle
  // between them.
  async advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      await act(async () => {
        for (let i = 0; i < 10; i++) await Promise.resolve();
      });
      const next = [...this.timers.entries()].filter(([, x]) => x.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!next) break;
      this.timers.delete(next[0]);
      this.t = next[1].at;
      await act(async () => next[1].fn());
    }
    this.t = end;
  }
}
