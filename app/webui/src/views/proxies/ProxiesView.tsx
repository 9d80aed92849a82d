import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { realClock, sleep, type Clock } from "../../feedback/clock";
import { useToast } from "../../feedback/toast";
import { humanizeError } from "../../i18n/errors";
import { kernelApiProxiesFlat, kernelApiProxiesSelect, kernelApiProxiesTestAll, kernelApiProxiesTestOne, kernelStatus, type SelectTarget } from "../../ipc/commands";
import { KernelEvents, type KernelStatus } from "../../ipc/events";
import { subscribe } from "../../ipc/listen";
import { useNodeRates } from "../../session";
import { useAppActions } from "../../state/appState";
import { latencyClass } from "../../state/format";
import { pollWhileRunning } from "../../state/poll";
import { EmptyState, useOutsideClick, useSubscriptionGate } from "../common";
import { anyLatency, autoCard, nodeItems, normalise, shownNodes, SORT_KEYS, type FlatView, type NodeItem, type SortKey } from "./model";
import { NodeName, WithFlags } from "./regions";
import "./proxies.css";

export const POLL_MS = 5000;
export const MIN_TEST_MS = 400;

// The flat view, newest request wins.
export function useProxiesView(clock: Clock) {
  const [view, setView] = useState<FlatView | null>(null);
  const seq = useRef(0);
  const applied = useRef(0);
  const poller = useRef<ReturnType<typeof pollWhileRunning> | null>(null);
  useEffect(() => {
    let alive = true;
    const p = pollWhileRunning({
      poll: async () => {
        const n = ++seq.current;
        let v: FlatView | null = null;
        try {
          v = normalise(await kernelApiProxiesFlat());
        } catch (e) {
          console.debug("[useProxiesView] fetch failed:", e);
        }
        if (!alive || n <= applied.current) return;
        applied.current = n;
        setView(v);
      },
      isRunning: () => kernelStatus().then((s) => s.state === "running"),
      onRunningChange: (fn) => subscribe<KernelStatus>(KernelEvents.stateChanged, (s) => fn(s?.state === "running")),
      intervalMs: POLL_MS,
      onStop: () => alive && setView(null),
      clock,
    });
    poller.current = p;
    p.start();
    return () => {
      alive = false;
      p.dispose();
    };
  }, [clock]);
  const apply = useCallback((v: FlatView | null) => {
    applied.current = ++seq.current;
    setView(v);
  }, []);
  const refresh = useCallback(() => poller.current?.pollNow(), []);
  return { view, apply, refresh };
}

function Latency({ ping, testing }: { ping: number | null; testing: boolean }) {
  const { t } = useTranslation("proxies");
  if (testing)
    return (
      <>
        <span className="px-bar testing">
          <span />
        </span>
        <span className="px-lat pulse">{t("latency.testing")}</span>
      </>
    );
  if (ping === null || ping === undefined)
    return (
      <>
        <span className="px-bar dashed" />
        <span className="px-lat dim">{t("latency.untested")}</span>
      </>
    );
  if (ping === 0)
    return (
      <>
        <span className="px-bar">
          <span style={{ width: "100%", background: "var(--red)" }} />
        </span>
        <span className="px-lat lat-bad">{t("latency.timeout")}</span>
      </>
    );
  const cls = latencyClass(ping);
  return (
    <>
      <span className="px-bar">
        <span className={cls} style={{ width: `${Math.min(1, ping / 800) * 100}%` }} />
      </span>
      <span className={`px-lat ${cls}`}>{ping} ms</span>
    </>
  );
}

export function ProxiesView({ clock = realClock }: { clock?: Clock }) {
  const { t } = useTranslation("proxies");
  const toast = useToast();
  const actions = useAppActions();
  const gateClosed = useSubscriptionGate();
  const rates = useNodeRates();
  const { view, apply, refresh } = useProxiesView(clock);
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<SortKey>("default");
  const [group, setGroup] = useState<string | null>(null);
  const [menu, setMenu] = useState<"group" | "sort" | null>(null);
  const [testingAll, setTestingAll] = useState(false);
  const [testing, setTesting] = useState<ReadonlySet<string>>(new Set());
  const testingRef = useRef(new Set<string>());
  const allRef = useRef(false);
  const groupRef = useOutsideClick<HTMLDivElement>(menu === "group", () => setMenu(null));
  const sortRef = useOutsideClick<HTMLDivElement>(menu === "sort", () => setMenu(null));

  useEffect(() => {
    if (!view) return;
    const cur = view.current;
    actions.syncKernelSelection(cur ? { name: cur, ping: view.nodes.find((n) => n.name === cur)?.delay ?? null, mult: rates[cur] ?? 1 } : null, view.usingSmart);
    if (group !== null && !view.groups.some((g) => g.name === group)) setGroup(null);
    // The filter is checked against each new view only.
  }, [view, actions]);

  const items = useMemo(() => (view ? nodeItems(view, rates) : []), [view, rates]);
  const shown = useMemo(() => shownNodes(items, search, group, sort), [items, search, group, sort]);
  const latencyKnown = anyLatency(items);

  if (gateClosed) return <EmptyState view="proxies" icon="◎" title={t("empty.noNodes")} />;

  const select = async (target: SelectTarget) => {
    try {
      apply(normalise(await kernelApiProxiesSelect(target)));
    } catch (e) {
      toast.error(target.kind === "node" ? t("toast.selectFailed") : t("toast.selectAutoFailed"), humanizeError("ipc", e));
    }
  };

  const testAll = async () => {
    if (allRef.current) return;
    allRef.current = true;
    setTestingAll(true);
    try {
      const r = await kernelApiProxiesTestAll();
      refresh();
      const count = r && typeof r === "object" ? Object.keys(r).length : 0;
      toast.success(t("toast.testAllDoneTitle"), t("toast.testAllDone", { count }));
    } catch (e) {
      toast.error(t("toast.testAllFailed"), humanizeError("proxies.testAll", e));
    } finally {
      allRef.current = false;
      setTestingAll(false);
    }
  };

  const testOne = async (name: string) => {
    if (allRef.current || testingRef.current.has(name)) return;
    testingRef.current.add(name);
    setTesting(new Set(testingRef.current));
    const [res] = await Promise.allSettled([kernelApiProxiesTestOne(name), sleep(clock, MIN_TEST_MS)]);
    if (res.status === "rejected") {
      const why = humanizeError("proxies.testOne", res.reason);
      toast.error(t("toast.testOneFailed"), why ? `${name}: ${why}` : name);
    }
    refresh();
    testingRef.current.delete(name);
    setTesting(new Set(testingRef.current));
  };

  const card = view && search === "" ? autoCard(view, group) : null;
  const groupName = group ?? t("group.all");
  const sortLabel = (k: SortKey) => t(`sort.${k}.label`);
  const sortMark = (k: SortKey) => (k === "ping" ? "↑" : k === "name" ? "A→Z" : "");

  return (
    <section className="proxies-view" data-view-body="proxies">
      <div className="px-toolbar">
        <input className="px-search" value={search} placeholder={t("toolbar.searchPlaceholder")} aria-label={t("toolbar.searchPlaceholder")} onChange={(e) => setSearch(e.target.value)} />
        {view && view.groups.length > 0 && (
          <div className="px-menu" ref={groupRef}>
            <button className="px-menu-btn" data-menu="group" aria-expanded={menu === "group"} onClick={() => setMenu((m) => (m === "group" ? null : "group"))}>
              <span className="px-menu-label">{t("toolbar.groupLabel")}</span>
              <WithFlags text={groupName} /> ▾
            </button>
            {menu === "group" && (
              <div className="px-pop px-group-pop" role="listbox">
                {[{ name: null as string | null, count: view.nodes.length }, ...view.groups].map((g) => (
                  <button
                    key={g.name ?? ""}
                    role="option"
                    aria-selected={g.name === group}
                    onClick={() => {
                      setGroup(g.name);
                      setMenu(null);
                    }}
                  >
                    <span>{g.name === null ? t("group.all") : <WithFlags text={g.name} />}</span>
                    <span className="px-dim">{g.name === null ? "" : t("group.optionCount", { count: g.count })}</span>
                    <span className="px-check">{g.name === group ? "✓" : ""}</span>
                  </button>
                ))}
              </div>
            )}
          </div>
        )}
        <div className="px-menu" ref={sortRef}>
          <button className="px-menu-btn" data-menu="sort" aria-expanded={menu === "sort"} onClick={() => setMenu((m) => (m === "sort" ? null : "sort"))}>
            <span className="px-menu-label">{t("toolbar.sortLabel")}</span>
            {sortLabel(sort)} <span className="px-dim">{sortMark(sort)}</span> ▾
          </button>
          {menu === "sort" && (
            <div className="px-pop" role="listbox">
              {SORT_KEYS.map((k) => {
                const disabled = k === "ping" && !latencyKnown;
                const hint = k === "ping" ? (latencyKnown ? t("sort.ping.hint") : t("sort.ping.hintDisabled")) : t(`sort.${k}.hint`);
                return (
                  <button
                    key={k}
                    role="option"
                    aria-selected={k === sort}
                    aria-disabled={disabled}
                    className={disabled ? "disabled" : ""}
                    onClick={() => {
                      if (disabled) return;
                      setSort(k);
                      setMenu(null);
                    }}
                  >
                    <span>{sortLabel(k)}</span>
                    <span className="px-dim">{sortMark(k)}</span>
                    <span className={`px-hint${disabled ? " warn" : ""}`}>{hint}</span>
                  </button>
                );
              })}
            </div>
          )}
        </div>
        <div className="spacer" />
        <button className="px-test-all" disabled={testingAll} onClick={() => void testAll()}>
          <span className={testingAll ? "spin-icon" : ""} aria-hidden>
            ⟳
          </span>
          {testingAll ? t("toolbar.testingAll") : t("toolbar.testAll")}
        </button>
      </div>
      {!view ? (
        <div className="px-loading">{t("list.loading")}</div>
      ) : (
        <>
          {card && (
            <button className={`px-auto${card.activeHere ? " active" : ""}`} data-testid="auto-card" onClick={() => void select(card.target)}>
              <span className="px-auto-icon" aria-hidden>
                ⚡
              </span>
              <span className="px-auto-text">
                <span className="px-auto-title">
                  <WithFlags text={t(card.title[0], card.title[1])} />
                </span>
                <span className="px-auto-sub">
                  <WithFlags text={t(card.subtitle[0], card.subtitle[1])} />
                </span>
                {card.nowUsing && <span className="px-auto-now">{t("auto.kernelExit", { name: card.nowUsing })}</span>}
              </span>
              <span className="px-auto-right">
                {testingAll ? (
                  <span className="pulse">{t("latency.testing")}</span>
                ) : (
                  card.entry.delay !== null && card.entry.delay > 0 && <span className={latencyClass(card.entry.delay)}>{card.entry.delay} ms</span>
                )}
                {card.activeHere && <span className="px-badge">{t("auto.active")}</span>}
              </span>
            </button>
          )}
          <div className="px-grid">
            {shown.map((n) => (
              <NodeCard key={n.id} node={n} view={view} testing={testingAll || testing.has(n.name)} onSelect={() => void select({ kind: "node", name: n.name })} onTest={() => void testOne(n.name)} />
            ))}
          </div>
          <div className="px-foot">
            {group !== null ? t("list.filtered", { shown: shown.length, total: view.nodes.length, count: view.nodes.length, tag: group }) : t("list.totalNodes", { count: view.nodes.length })}
          </div>
        </>
      )}
    </section>
  );
}

function NodeCard({ node, view, testing, onSelect, onTest }: { node: NodeItem; view: FlatView; testing: boolean; onSelect: () => void; onTest: () => void }) {
  const { t } = useTranslation("proxies");
  const selected = !view.usingSmart && view.current === node.name;
  const picked = view.usingSmart && view.current === node.name;
  return (
    <div className={`px-node${selected ? " selected" : ""}`} data-node={node.name} role="button" tabIndex={0} onClick={onSelect} onKeyDown={(e) => e.key === "Enter" && onSelect()}>
      <span className="px-marker" aria-hidden>
        {selected ? "✓" : picked ? "⚡" : ""}
      </span>
      <div className="px-node-main">
        <div className="px-node-name">
          <NodeName name={node.name} />
        </div>
        <div className="px-chips">
          {node.tags.map((tag) => (
            <span key={tag} className="px-chip">
              <WithFlags text={tag} />
            </span>
          ))}
          <span className="px-chip proto">{node.proto}</span>
          <span className="px-mult">×{node.mult}</span>
        </div>
      </div>
      <span
        className="px-latency"
        title={t("node.testTitle")}
        role="button"
        onClick={(e) => {
          e.stopPropagation();
          onTest();
        }}
      >
        <Latency ping={node.ping} testing={testing} />
      </span>
    </div>
  );
}
