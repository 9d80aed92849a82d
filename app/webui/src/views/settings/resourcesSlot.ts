// The external-resources page is a view of its own; it plugs itself in as
// the settings view's `resources` section.
import type { ComponentType } from "react";
import { slot } from "../../shell/registry";

export const resourcesPage = slot<ComponentType | null>(null);
export const registerResourcesPage = (c: ComponentType) => resourcesPage.set(c);
