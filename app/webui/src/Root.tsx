import { useEffect } from "react";
import { FeedbackProviders } from "./feedback/FeedbackProviders";
import { launchShouldHide, windowSetFocus, windowShow } from "./ipc/commands";
import { errorText } from "./ipc/transport";
import { seedDefaults } from "./settings/defaults";
import { Shell } from "./shell/Shell";

// The page root. Until the session gate exists it shows the shell; the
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
      <Shell />
    </FeedbackProviders>
  );
}
