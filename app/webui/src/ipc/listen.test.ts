import { afterEach, describe, expect, it, vi } from "vitest";
import { subscribe } from "./listen";
import { withTimeout } from "./timeout";
import { Client, setClient, type Transport } from "./transport";

// Registration answers only when the test lets it.
class SlowTransport implements Transport {
  calls: [string, Record<string, unknown>][] = [];
  private fns: ((n: string, p: unknown) => void)[] = [];
  private gates: (() => void)[] = [];
  async invoke(cmd: string, args: Record<string, unknown>) {
    this.calls.push([cmd, args]);
    if (cmd === "plugin:event|listen") {
      await new Promise<void>((r) => this.gates.push(r));
      return 7;
    }
    return null;
  }
  onEvent(fn: (n: string, p: unknown) => void) {
    this.fns.push(fn);
  }
  push(n: string, p: unknown) {
    for (const f of this.fns) f(n, p);
  }
  settle() {
    for (const g of this.gates.splice(0)) g();
  }
}

afterEach(() => setClient(null));
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("subscribe", () => {
  it("hears an event pushed before the registration is answered", async () => {
    const t = new SlowTransport();
    setClient(new Client(t));
    const seen: unknown[] = [];
    const off = subscribe("kernel:state-changed", (p) => seen.push(p));
    t.push("kernel:state-changed", { state: "running" });
    expect(seen).toEqual([{ state: "running" }]);
    t.settle();
    await flush();
    off();
    await flush();
    expect(t.calls.at(-1)).toEqual(["plugin:event|unlisten", { event: "kernel:state-changed", eventId: 7 }]);
  });

  it("an unsubscribe before the registration settles still unlistens, and no handler runs after it", async () => {
    const t = new SlowTransport();
    setClient(new Client(t));
    const fn = vi.fn();
    const off = subscribe("telemetry:traffic", fn);
    off();
    t.push("telemetry:traffic", { up: 1, down: 2 });
    t.settle();
    await flush();
    t.push("telemetry:traffic", { up: 1, down: 2 });
    expect(fn).not.toHaveBeenCalled();
    expect(t.calls.map((c) => c[0])).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
  });

  it("a failed registration reaches onError and leaves no handler behind", async () => {
    const fns: ((n: string, p: unknown) => void)[] = [];
    const t: Transport = {
      invoke: async () => Promise.reject("Command plugin:event|listen not allowed by ACL"),
      onEvent: (f) => fns.push(f),
    };
    setClient(new Client(t));
    const fn = vi.fn();
    const onError = vi.fn();
    subscribe("app:exit-requested", fn, onError);
    await flush();
    fns[0]("app:exit-requested", null);
    expect(fn).not.toHaveBeenCalled();
    expect(onError).toHaveBeenCalledWith("Command plugin:event|listen not allowed by ACL");
  });
});

describe("withTimeout", () => {
  it("rejects with the label and the time when the promise is late, and clears its timer otherwise", async () => {
    vi.useFakeTimers();
    try {
      const late = withTimeout(new Promise(() => {}), 4000, "kernel stop");
      const check = expect(late).rejects.toThrow("kernel stop timed out after 4000ms");
      await vi.advanceTimersByTimeAsync(4000);
      await check;
      await expect(withTimeout(Promise.resolve(3), 100)).resolves.toBe(3);
      expect(vi.getTimerCount()).toBe(0);
      const unlabelled = withTimeout(new Promise(() => {}), 10);
      const c2 = expect(unlabelled).rejects.toThrow("operation timed out after 10ms");
      await vi.advanceTimersByTimeAsync(10);
      await c2;
    } finally {
      vi.useRealTimers();
    }
  });
});
