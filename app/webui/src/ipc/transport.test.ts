import { describe, expect, it } from "vitest";
import { FakeApp } from "../test/fakeApp";
import { Client, SocketTransport, errorText } from "./transport";

describe("Client", () => {
  it("invokes with an empty argument object by default and rejects with the application's text", async () => {
    const t = new FakeApp({ app_paths: { work_dir: "/w" }, nope: () => Promise.reject("Command nope not found") });
    const c = new Client(t);
    await expect(c.invoke("app_paths")).resolves.toEqual({ work_dir: "/w" });
    expect(t.calls[0]).toEqual(["app_paths", {}]);
    await expect(c.invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("hands events only to handlers of their name, with the listener id, until unlistened", async () => {
    const t = new FakeApp();
    const c = new Client(t);
    const seen: unknown[] = [];
    const off = await c.listen("app:exit-requested", (e) => seen.push(e));
    await c.listen("other:event", () => seen.push("wrong"));
    t.push("app:exit-requested", null);
    expect(seen).toEqual([{ event: "app:exit-requested", id: 1, payload: null }]);
    await off();
    t.push("app:exit-requested", null);
    expect(seen).toHaveLength(1);
    expect(t.calls.at(-1)).toEqual(["plugin:event|unlisten", { event: "app:exit-requested", eventId: 1 }]);
  });

  it("rejects every call without a connection", async () => {
    await expect(new Client(null).invoke("app_paths")).rejects.toThrow("no connection to the application");
  });

  it("turns rejections into text", () => {
    expect(errorText("kernel: x")).toBe("kernel: x");
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText({ kind: "network", message: "down" })).toBe("down");
  });
});

class FakeSocket {
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((m: { data: string }) => void) | null = null;
  send(s: string) {
    this.sent.push(s);
  }
}

describe("SocketTransport", () => {
  it("matches replies by id, delivers pushed events and fails pending calls on close", async () => {
    let sock!: FakeSocket;
    const t = new SocketTransport("ws://127.0.0.1:1/__bridge", () => {
      sock = new FakeSocket();
      return sock as unknown as WebSocket;
    });
    const events: [string, unknown][] = [];
    t.onEvent((n, p) => events.push([n, p]));
    sock.onopen!();
    const a = t.invoke("app_paths", {});
    const b = t.invoke("bad", {});
    await Promise.resolve();
    await Promise.resolve();
    expect(sock.sent.map((s) => JSON.parse(s))).toEqual([
      { id: 1, cmd: "app_paths", args: {} },
      { id: 2, cmd: "bad", args: {} },
    ]);
    sock.onmessage!({ data: JSON.stringify({ id: 2, ok: false, value: "Command bad not found" }) });
    sock.onmessage!({ data: "not json" });
    sock.onmessage!({ data: JSON.stringify({ event: "app:exit-requested", payload: null }) });
    // Messages that queued in the application arrive as one array, in order.
    sock.onmessage!({
      data: JSON.stringify([
        { event: "telemetry:log", payload: { msg: "one" } },
        { id: 1, ok: true, value: { log_dir: "/l" } },
        7,
        { event: "telemetry:log", payload: { msg: "two" } },
      ]),
    });
    await expect(a).resolves.toEqual({ log_dir: "/l" });
    await expect(b).rejects.toBe("Command bad not found");
    expect(events).toEqual([
      ["app:exit-requested", null],
      ["telemetry:log", { msg: "one" }],
      ["telemetry:log", { msg: "two" }],
    ]);
    const c = t.invoke("later", {});
    await Promise.resolve();
    sock.onclose!();
    await expect(c).rejects.toBe("test bridge closed");
  });
});
