// The invoke channel to the application. In the application's window the
// shell injects `window.__TAMRIX_IPC__` into the top frame; under test the
// same commands travel over the application's test bridge, a WebSocket
// whose address (with its per-run token) the test hands to the page as
// `window.__TAMRIX_BRIDGE__`.

export type EventHandler<T = unknown> = (event: { event: string; id: number; payload: T }) => void;

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Receives every event the application pushes to this page.
  onEvent(fn: (name: string, payload: unknown) => void): void;
}

interface NativeIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  onEvent(fn: (name: string, payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __TAMRIX_IPC__?: NativeIpc;
    __TAMRIX_BRIDGE__?: { url: string };
  }
}

export class NoTransportError extends Error {
  constructor() {
    super("no connection to the application");
  }
}

// Messages of the test bridge: {id, cmd, args} out; {id, ok, value} and
// {event, payload} in.
export class SocketTransport implements Transport {
  private next = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private handlers: ((name: string, payload: unknown) => void)[] = [];
  private ready: Promise<WebSocket>;

  constructor(url: string, make: (url: string) => WebSocket = (u) => new WebSocket(u)) {
    this.ready = new Promise((resolve, reject) => {
      const ws = make(url);
      ws.onopen = () => resolve(ws);
      ws.onerror = () => reject(new Error("test bridge connection failed"));
      ws.onclose = () => {
        for (const p of this.pending.values()) p.reject("test bridge closed");
        this.pending.clear();
      };
      ws.onmessage = (m) => this.receive(String(m.data));
    });
  }

  private receive(text: string) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return;
    }
    // Messages that queued in the application come as one array.
    if (Array.isArray(parsed)) for (const m of parsed) this.handle(m);
    else this.handle(parsed);
  }

  private handle(m: unknown) {
    if (!m || typeof m !== "object") return;
    const msg = m as { id?: number; ok?: boolean; value?: unknown; event?: string; payload?: unknown };
    if (typeof msg.event === "string") {
      for (const h of this.handlers) h(msg.event, msg.payload ?? null);
      return;
    }
    const p = msg.id === undefined ? undefined : this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id!);
    if (msg.ok) p.resolve(msg.value ?? null);
    else p.reject(msg.value);
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const ws = await this.ready;
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, cmd, args }));
    });
  }

  onEvent(fn: (name: string, payload: unknown) => void) {
    this.handlers.push(fn);
  }
}

class NativeTransport implements Transport {
  constructor(private ipc: NativeIpc) {}
  invoke(cmd: string, args: Record<string, unknown>) {
    return this.ipc.invoke(cmd, args);
  }
  onEvent(fn: (name: string, payload: unknown) => void) {
    this.ipc.onEvent(fn);
  }
}

export function detectTransport(w: Window = window): Transport | null {
  if (w.__TAMRIX_IPC__) return new NativeTransport(w.__TAMRIX_IPC__);
  if (w.__TAMRIX_BRIDGE__?.url) return new SocketTransport(w.__TAMRIX_BRIDGE__.url);
  return null;
}

// One client per page: invoke and subscribe.
export class Client {
  private handlers = new Map<number, { event: string; fn: EventHandler; eventId: number }>();
  private localId = 1;

  constructor(private transport: Transport | null) {
    transport?.onEvent((name, payload) => {
      for (const h of [...this.handlers.values()]) if (h.event === name) h.fn({ event: name, id: h.eventId, payload });
    });
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!this.transport) return Promise.reject(new NoTransportError());
    return this.transport.invoke(cmd, args) as Promise<T>;
  }

  // The handler is in place before the application answers, so an event
  // pushed in between is not lost; resolves to the unlisten function.
  async listen<T = unknown>(event: string, fn: EventHandler<T>): Promise<() => Promise<void>> {
    const local = this.localId++;
    const entry = { event, fn: fn as EventHandler, eventId: 0 };
    this.handlers.set(local, entry);
    try {
      entry.eventId = await this.invoke<number>("plugin:event|listen", { event, handler: local });
    } catch (e) {
      this.handlers.delete(local);
      throw e;
    }
    return async () => {
      this.handlers.delete(local);
      await this.invoke("plugin:event|unlisten", { event, eventId: entry.eventId });
    };
  }
}

// A failure as the page shows it: the error object's message, else the text.
export function errorText(e: unknown): string {
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

let shared: Client | null = null;
export function client(): Client {
  shared ??= new Client(detectTransport());
  return shared;
}

// Tests put a client on a fake transport in place of the page's own.
export function setClient(c: Client | null) {
  shared = c;
}
