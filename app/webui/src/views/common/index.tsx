// Small pieces the views share.
import { useEffect, useRef } from "react";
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
