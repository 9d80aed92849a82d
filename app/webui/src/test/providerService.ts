// The fake provider service (tests/provider_service) for tests that talk to
// it over loopback; it serves until its standard input closes.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";

const SCRIPT = path.resolve(__dirname, "../../../../tests/provider_service/provider_service.py");

export interface ProviderInfo {
  ca: string;
  main: string;
  control: string;
  google: string;
  plain: string;
}
export interface LogEntry {
  server: string;
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string;
  event?: string;
}

export async function startProvider() {
  const dir = mkdtempSync(path.join(tmpdir(), "webui-provider-"));
  const child = spawn("/usr/bin/python3", [SCRIPT, dir], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise<string>((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("provider service did not start")), 20000);
    createInterface({ input: child.stdout! }).once("line", (l) => {
      clearTimeout(t);
      resolve(l);
    });
  });
  const info = JSON.parse(line) as ProviderInfo;
  const control = async <T = unknown>(p: string, body?: unknown): Promise<T> =>
    (await fetch(info.control + p, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) })).json() as Promise<T>;
  return {
    info,
    ca: readFileSync(info.ca),
    control,
    log: () => control<LogEntry[]>("/log"),
    clearLog: () => control("/log/clear", {}),
    stop() {
      child.stdin!.end();
      child.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
export type Provider = Awaited<ReturnType<typeof startProvider>>;
