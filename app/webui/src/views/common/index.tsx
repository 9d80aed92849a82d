// Small pieces the views share.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { subscriptionBlocked, useSlot } from "../../shell/registry";
import "./common.css";

// The subscription gate: closed while the subscription is missing or not
// usable (the subscription state keeps the shell's slot).
export const useSubscriptionGate = (): boolean => useSlot(subscriptionBlocked);

// Calls back on a mouse press outside the element while armed.
export function useOutsideClick<T extends HTMLElement>(armed: boolean, onOutside: () => void) {
  const ref = useRef<T>(null);
  const latest = useRef(onOutside);
  latest.current = onOutside;
  useEffect(() => {
    if (!armed) return;
    const h = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) latest.current();
    };
    document.addEventListener("mousedown", h);
    return () => document.removeEventListener("mousedown", h);
  }, [armed]);
  return ref;
}

export function EmptyState({ icon, title, sub, view }: { icon: string; title: string; sub?: string; view?: string }) {
  return (
    <section className="view-empty" data-view-body={view}>
      <span className="view-empty-icon" aria-hidden>
        {icon}
      </span>
      <p className="view-empty-title">{title}</p>
      {sub && <p className="view-empty-sub">{sub}</p>}
    </section>
  );
}

// How many rows of a scrolled list fill it: its height over the lowest row
// of that class drawn, and two more, at most `cap` (also the answer until
// the list has been laid out). Rows drawn beyond that are out of view, and
// a list that redraws often pays for every one of them.
export function useRowsThatFit(list: RefObject<HTMLElement | null>, rowClass: string, cap: number): number {
  const [fit, setFit] = useState(cap);
  const measure = useCallback(() => {
    const el = list.current;
    if (!el || el.clientHeight === 0) return;
    let lowest = Infinity;
    for (const row of el.getElementsByClassName(rowClass)) {
      const h = (row as HTMLElement).offsetHeight;
      if (h > 0 && h < lowest) lowest = h;
    }
    if (Number.isFinite(lowest)) setFit(Math.min(cap, Math.ceil(el.clientHeight / lowest) + 2));
  }, [list, rowClass, cap]);
  useLayoutEffect(measure);
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [list, measure]);
  return fit;
}
