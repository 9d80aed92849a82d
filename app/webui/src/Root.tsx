import { useEffect } from "react";
import { BootGate } from "./boot/BootGate";
import { ReadCacheProvider } from "./boot/readCache";
import { FeedbackProviders } from "./feedback/FeedbackProviders";
import { seedDefaults } from "./settings/defaults";

// The root providers, outside in: the read cache, the feedback surfaces,
// the boot gate (which renders the session gate once it opens). The
// settings sections get their missing defaults before anything reads them.
let seeded = false;

export function Root() {
  useEffect(() => {
    if (seeded) return;
    seeded = true;
    void seedDefaults();
  }, []);
  return (
    <ReadCacheProvider>
      <FeedbackProviders>
        <BootGate />
      </FeedbackProviders>
    </ReadCacheProvider>
  );
}

// Under the test bridge (test builds only) the end-to-end tests drive a few
// page functions directly.
declare global {
  interface Window {
    __TAMRIX_TEST__?: Record<string, unknown>;
  }
}
if (typeof window !== "undefined" && window.__TAMRIX_BRIDGE__) {
  void Promise.all([import("./ipc/transport"), import("./i18n/errors"), import("./i18n/opener")]).then(([ipc, errors, opener]) => {
    window.__TAMRIX_TEST__ = {
      invoke: (cmd: string, args?: Record<string, unknown>) => ipc.client().invoke(cmd, args),
      humanizeError: errors.humanizeError,
      openExternal: opener.openExternal,
    };
  });
}
