// The settings view's sections, how a loaded document becomes the first
// drafts, and the small rules of the pages that need no screen.
import { same } from "../../settings/draft";
import { FALLBACK_GENERAL, normalizeDns, SECTION_DEFAULTS, type UiSection } from "../../settings/defaults";

export type SectionId = UiSection | "general";
export type Section = Record<string, unknown>;

// Top to bottom in the section list; `restart` marks the sections whose
// save reloads the engine and so shows the restart phase.
export const SECTIONS: readonly { id: SectionId; sub: string; restart: boolean; icon: string }[] = [
  { id: "sysproxy", sub: "SYS PROXY", restart: false, icon: "⇄" },
  { id: "tun", sub: "TUN", restart: true, icon: "◈" },
  { id: "dns", sub: "DNS OVERRIDE", restart: true, icon: "◎" },
  { id: "sniffer", sub: "SNIFFER", restart: true, icon: "⌕" },
  { id: "kelvan", sub: "CORE", restart: true, icon: "⚡" },
  { id: "resources", sub: "RESOURCES", restart: false, icon: "⬇" },
  { id: "general", sub: "GENERAL", restart: false, icon: "⚙" },
];
export const SECTION_IDS = SECTIONS.map((s) => s.id);

const isObject = (v: unknown): v is Section => !!v && typeof v === "object" && !Array.isArray(v);

// A section's first value: what the document holds (over the defaults, so
// a page never meets a field that a newer version added), or the defaults
// when it holds none; dns with its resolver lists normalised; general as
// loaded.
export function initialSection(id: SectionId, doc: Record<string, unknown> | null | undefined): Section {
  const stored = doc?.[id];
  if (id === "general") return isObject(stored) ? { ...stored } : { ...FALLBACK_GENERAL };
  const value = isObject(stored) ? { ...SECTION_DEFAULTS[id], ...stored } : { ...SECTION_DEFAULTS[id] };
  return id === "dns" ? normalizeDns(value) : value;
}

export function initialSections(doc: Record<string, unknown> | null | undefined): Record<SectionId, Section> {
  return Object.fromEntries(SECTION_IDS.map((id) => [id, initialSection(id, doc)])) as Record<SectionId, Section>;
}

export interface SectionDraft {
  applied: Section;
  draft: Section;
}
export type Drafts = Record<SectionId, SectionDraft>;

export const draftsFrom = (doc: Record<string, unknown> | null | undefined): Drafts =>
  Object.fromEntries(Object.entries(initialSections(doc)).map(([id, v]) => [id, { applied: v, draft: v }])) as Drafts;

export const isDirty = (d: SectionDraft) => !same(d.applied, d.draft);
export const dirtySections = (drafts: Drafts) => SECTIONS.filter((s) => isDirty(drafts[s.id]));

// "Add defaults": the current entries trimmed, blanks dropped, order and
// repeats kept, then every default not among them yet.
export function addDefaults(current: readonly string[], defaults: readonly string[]): string[] {
  const kept = current.map((e) => e.trim()).filter(Boolean);
  return [...kept, ...defaults.filter((d) => !kept.includes(d))];
}

// Readers that tolerate a stored value of the wrong type.
export const asText = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : fallback);
export const asBool = (v: unknown, fallback = false): boolean => (typeof v === "boolean" ? v : fallback);
export const asList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
export function asPairs<K extends string>(v: unknown, keys: [K, K]): Record<K, string>[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter(isObject)
    .map((o) => Object.fromEntries(keys.map((k) => [k, asText(o[k])])) as Record<K, string>);
}

// The labels in corner brackets joined by 、 (the dirty bar and the
// partial-failure toast share the joiner).
export const joinLabels = (labels: readonly string[]) => labels.join("、");

export type EngineState = "stopped" | "starting" | "running" | "stopping" | "failed";
export const ENGINE_BADGE: Record<EngineState, { text: string; tone: "accent" | "orange" | "grey" | "red" }> = {
  running: { text: "RUNNING", tone: "accent" },
  starting: { text: "STARTING", tone: "orange" },
  stopping: { text: "STOPPING", tone: "orange" },
  stopped: { text: "STOPPED", tone: "grey" },
  failed: { text: "FAILED", tone: "red" },
};
export const isEngineState = (s: unknown): s is EngineState => typeof s === "string" && s in ENGINE_BADGE;

// The directories card's rows: the key `open_app_dir` takes, the field of
// `app_paths` and the text keys.
export const DIR_ROWS = [
  { key: "app_data", field: "app_data_dir", label: "appData" },
  { key: "core", field: "core_dir", label: "core" },
  { key: "assets", field: "assets_dir", label: "assets" },
  { key: "work", field: "work_dir", label: "work" },
  { key: "logs", field: "log_dir", label: "logs" },
] as const;
