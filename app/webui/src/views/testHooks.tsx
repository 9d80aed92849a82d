// Only under the test bridge: the statistics settings card on a layer of
// its own, so that the end-to-end test drives the same hook the settings
// view holds (its save and revert as buttons).
import { createRoot, type Root } from "react-dom/client";
import { FeedbackProviders } from "../feedback/FeedbackProviders";
import { ResourcesPage } from "./resources";
import { StatsSettingsCard, useStatsSettingsDraft } from "./stats";

function Harness() {
  const hook = useStatsSettingsDraft();
  return (
    <div className="test-stats-card" style={{ position: "fixed", right: 8, bottom: 8, width: 560, zIndex: 100, background: "var(--bg-1)" }}>
      <StatsSettingsCard hook={hook} />
      <button data-testid="stats-save" disabled={!hook.ready} onClick={() => void hook.save()}>
        save
      </button>
      <button data-testid="stats-revert" onClick={hook.revert}>
        revert
      </button>
      <span data-testid="stats-dirty">{String(hook.dirty)}</span>
    </div>
  );
}

let root: Root | null = null;
let resourcesRoot: Root | null = null;
export const hooks = {
  mountStatsCard() {
    const el = document.createElement("div");
    document.body.appendChild(el);
    root = createRoot(el);
    root.render(
      <FeedbackProviders>
        <Harness />
      </FeedbackProviders>,
    );
  },
  unmountStatsCard() {
    root?.unmount();
    root = null;
  },
  // The external-resources page, which the settings view shows as a section.
  mountResourcesPage() {
    const el = document.createElement("div");
    el.className = "test-resources-page";
    // The shell's embedded fonts, as inside the settings view.
    el.style.cssText =
      'position:fixed;inset:0;overflow:auto;z-index:100;background:var(--bg-0);padding:16px;--font-sans:"TAMRIX Sans","TAMRIX CJK",system-ui,sans-serif;--font-mono:"TAMRIX Mono","TAMRIX CJK",ui-monospace,monospace;font-family:var(--font-sans)';
    document.body.appendChild(el);
    resourcesRoot = createRoot(el);
    resourcesRoot.render(
      <FeedbackProviders>
        <ResourcesPage />
      </FeedbackProviders>,
    );
  },
  unmountResourcesPage() {
    resourcesRoot?.unmount();
    resourcesRoot = null;
    document.querySelector(".test-resources-page")?.remove();
  },
};
