import { useEffect } from "react";
import { FeedbackProviders } from "./feedback/FeedbackProviders";
import { launchShouldHide, windowSetFocus, windowShow } from "./ipc/commands";
import { errorText } from "./ipc/transport";
import { seedDefaults } from "./settings/defaults";
import { SessionRoot } from "./session/SessionRoot";

// The page root: the session gate over the shell; the
// window is shown once the page has loaded, unless this is a silent start.
// The settings sections get their missing defaults before anything reads
// them.
let seeded = false;

export function Root() {
  useEffect(() => {
    if (seeded) return;
    seeded = true;
    void seedDefaults();
  }, []);
  useEffect(() => {
    launchShouldHide()
      .then(async (hide) => {
        if (hide) return;
        await windowShow();
        await windowSetFocus();
      })
      .catch((e) => console.error("[Root] show failed:", errorText(e)));
  }, []);
  return (
    <FeedbackProviders>
      <SessionRoot />
    </FeedbackProviders>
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
