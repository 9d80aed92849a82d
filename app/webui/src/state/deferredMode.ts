// A mode the dashboard could not set while the engine was stopped; the mode
// sync delivers it once the engine reports its own.
let pending: string | null = null;
export const deferMode = (mode: string) => void (pending = mode);
export function takeDeferredMode(): string | null {
  const m = pending;
  pending = null;
  return m;
}
