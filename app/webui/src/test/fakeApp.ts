import { Client, setClient, type Transport } from "../ipc/transport";

// The application as the page sees it: answers from a table (a function
// answers with its result or rejection), events pushed by the test.
export class FakeApp implements Transport {
  calls: [string, Record<string, unknown>][] = [];
  private fns: ((n: string, p: unknown) => void)[] = [];
  private nextId = 1;
  constructor(public answers: Record<string, unknown> = {}) {}
  async invoke(cmd: string, args: Record<string, unknown>) {
    this.calls.push([cmd, args]);
    if (cmd === "plugin:event|listen") return this.nextId++;
    if (cmd === "plugin:event|unlisten") return null;
    const a = this.answers[cmd];
    if (typeof a === "function") return a(args);
    if (cmd in this.answers) return a;
    return null;
  }
  onEvent(fn: (n: string, p: unknown) => void) {
    this.fns.push(fn);
  }
  push(name: string, payload: unknown = null) {
    for (const f of this.fns) f(name, payload);
  }
  count(cmd: string) {
    return this.calls.filter((c) => c[0] === cmd).length;
  }
  argsOf(cmd: string) {
    return this.calls.filter((c) => c[0] === cmd).map((c) => c[1]);
  }
}

export function installFakeApp(answers: Record<string, unknown> = {}) {
  const app = new FakeApp(answers);
  setClient(new Client(app));
  return app;
}
