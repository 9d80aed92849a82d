import type { TFunction } from "i18next";
import { realClock, type Clock } from "../feedback/clock";
import { kernelStart, kernelStatus, type KernelStatus } from "../ipc/commands";
import { KernelEvents } from "../ipc/events";
import { client } from "../ipc/transport";

export const KERNEL_WAIT_MS = 6000;

// Resolves once the engine runs, starting it when it is stopped or failed;
// rejects with its failure text or, after the limit, the time-out text.
export async function waitForKernelReady(t: TFunction, limitMs = KERNEL_WAIT_MS, clock: Clock = realClock): Promise<void> {
  const first = await kernelStatus().catch(() => null);
  if (first?.state === "running") return;
  if (!first || first.state === "stopped" || first.state === "failed") await kernelStart().catch(() => {});
  await new Promise<void>((resolve, reject) => {
    let done = false;
    let unlisten: (() => Promise<void>) | null = null;
    const timer = clock.setTimeout(() => finish(() => reject(new Error(t("kernel.startTimeout")))), limitMs);
    function finish(settle: () => void) {
      if (done) return;
      done = true;
      clock.clearTimeout(timer);
      unlisten?.().catch(() => {});
      settle();
    }
    const judge = (s: KernelStatus | null) => {
      if (!s || done) return;
      if (s.state === "running") finish(resolve);
      else if (s.state === "failed") finish(() => reject(new Error(s.error || t("kernel.startFailed"))));
    };
    // Once subscribed, one more query closes the gap since the first.
    const recheck = () =>
      kernelStatus()
        .then(judge)
        .catch(() => {});
    client()
      .listen<KernelStatus>(KernelEvents.stateChanged, (e) => judge(e.payload))
      .then(
        (off) => {
          if (done) off().catch(() => {});
          else unlisten = off;
          void recheck();
        },
        () => void recheck(),
      );
  });
}
