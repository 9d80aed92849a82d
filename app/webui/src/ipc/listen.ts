import { useEffect, useRef } from "react";
import { client, type EventHandler } from "./transport";

// The one subscription pattern of the page: events count only while alive,
// and the disposer unlistens once the registration has settled, however
// early it is called. A failed registration goes to onError (or nowhere).
export function subscribe<T = unknown>(
  event: string,
  fn: (payload: T) => void,
  onError?: (e: unknown) => void,
): () => void {
  let alive = true;
  const handler: EventHandler<T> = (e) => {
    if (alive) fn(e.payload);
  };
  const registered = client().listen<T>(event, handler);
  registered.catch((e) => onError?.(e));
  return () => {
    if (!alive) return;
    alive = false;
    registered.then((off) => off()).catch(() => {});
  };
}

// subscribe() for a component: the latest handler runs, the subscription
// lives from mount to unmount (and restarts when the event name changes).
export function useListen<T = unknown>(event: string, fn: (payload: T) => void, onError?: (e: unknown) => void) {
  const latest = useRef(fn);
  latest.current = fn;
  const err = useRef(onError);
  err.current = onError;
  useEffect(() => subscribe<T>(event, (p) => latest.current(p), (e) => err.current?.(e)), [event]);
}
