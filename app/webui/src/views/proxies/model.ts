// The nodes view's data: the engine's flat proxies view, the node records
// shown, and the automatic-selection card's texts.
export interface AutoEntry {
  group: string;
  now: string | null;
  delay: number | null;
}
export interface FlatView {
  main?: string;
  nodes: { name: string; kind: string; delay: number | null; tags: string[]; udp?: boolean }[];
  groups: { name: string; count: number; auto: AutoEntry | null }[];
  auto: AutoEntry | null;
  current: string | null;
  usingSmart: boolean;
  activeAuto: string | null;
}
export interface NodeItem {
  id: string;
  name: string;
  ping: number | null;
  mult: number;
  tags: string[];
  proto: string;
}
export type SortKey = "default" | "ping" | "name";
export const SORT_KEYS: SortKey[] = ["default", "ping", "name"];

export function normalise(v: unknown): FlatView | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Partial<FlatView>;
  return {
    main: o.main,
    nodes: Array.isArray(o.nodes) ? o.nodes.map((n) => ({ ...n, delay: n.delay ?? null, tags: n.tags ?? [], kind: n.kind ?? "" })) : [],
    groups: Array.isArray(o.groups) ? o.groups.map((g) => ({ ...g, auto: g.auto ?? null })) : [],
    auto: o.auto ?? null,
    current: o.current ?? null,
    usingSmart: !!o.usingSmart,
    activeAuto: o.activeAuto ?? null,
  };
}

export const rateOf = (rates: Record<string, number>, name: string) => {
  const r = rates[name];
  return typeof r === "number" && Number.isFinite(r) && r > 0 ? r : 1;
};

export function nodeItems(view: FlatView, rates: Record<string, number>): NodeItem[] {
  return view.nodes.map((n) => ({ id: n.name, name: n.name, ping: n.delay, mult: rateOf(rates, n.name), tags: n.tags, proto: n.kind.toUpperCase() }));
}

export const anyLatency = (items: readonly NodeItem[]) => items.some((n) => (n.ping ?? 0) > 0);

export function shownNodes(items: readonly NodeItem[], search: string, group: string | null, sort: SortKey): NodeItem[] {
  const q = search.toLowerCase();
  let list = items.filter((n) => !q || n.name.toLowerCase().includes(q) || n.proto.toLowerCase().includes(q) || n.tags.some((t) => t.toLowerCase().includes(q)));
  if (group !== null) list = list.filter((n) => n.tags.includes(group));
  const key = sort === "ping" && !anyLatency(items) ? "default" : sort;
  if (key === "ping") {
    const v = (n: NodeItem) => (n.ping && n.ping > 0 ? n.ping : Infinity);
    list = [...list].sort((a, b) => (v(a) === v(b) ? 0 : v(a) < v(b) ? -1 : 1));
  } else if (key === "name") list = [...list].sort((a, b) => a.name.localeCompare(b.name));
  return list;
}

export interface AutoCard {
  entry: AutoEntry;
  twin: boolean;
  activeHere: boolean;
  title: [string, Record<string, unknown>?];
  subtitle: [string, Record<string, unknown>?];
  nowUsing: string | null;
  target: { kind: "auto"; group?: string };
}

export function autoCard(view: FlatView, filter: string | null): AutoCard | null {
  const own = filter !== null ? (view.groups.find((g) => g.name === filter)?.auto ?? null) : null;
  const entry = own ?? view.auto;
  if (!entry) return null;
  const twin = own !== null;
  const activeHere = view.usingSmart && view.activeAuto === entry.group;
  const title: AutoCard["title"] = filter !== null ? ["auto.labelScoped", { tag: filter }] : ["auto.label"];
  let subtitle: AutoCard["subtitle"];
  if (filter !== null && !twin) subtitle = ["auto.subtitleNoTwin"];
  else if (filter !== null && entry.now) subtitle = [activeHere ? "auto.subtitleScoped" : "auto.subtitleScopedPreview", { tag: filter, current: entry.now }];
  else if (filter === null && entry.now) subtitle = ["auto.subtitle", { current: entry.now }];
  else subtitle = ["auto.subtitleNoPick"];
  const nowUsing =
    view.usingSmart && view.activeAuto && view.current && (view.activeAuto !== entry.group || (filter !== null && !twin)) ? view.current : null;
  return { entry, twin, activeHere, title, subtitle, nowUsing, target: filter !== null && twin ? { kind: "auto", group: entry.group } : { kind: "auto" } };
}
