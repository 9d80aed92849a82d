// The external-resources page is built in views/resources and shown as the
// settings view's `resources` section. It is looked up by a glob so that
// this view builds, and shows a bare title, while that page is absent.
import type { ComponentType } from "react";

const found = import.meta.glob<{ ResourcesPage?: ComponentType }>("../resources/index.ts", { eager: true });
export const ResourcesPage: ComponentType | null = Object.values(found)[0]?.ResourcesPage ?? null;
