// The traffic card's chart: 60 samples on a 480 × 180 drawing.
export const W = 480;
export const H = 180;
const LEFT = 8;
const SPAN = 464;
const BASE = 172;
const RISE = 164;

const num = (v: number) => String(+v.toFixed(2));

export function chartScale(history: readonly { dl: number; ul: number }[]): number {
  let m = 1;
  for (const h of history) m = Math.max(m, h.dl, h.ul);
  return m;
}

export function points(values: readonly number[], scale: number): [number, number][] {
  const n = values.length;
  return values.map((v, i) => [LEFT + (n > 1 ? i / (n - 1) : 0) * SPAN, BASE - (v / scale) * RISE]);
}

// A quadratic to the midpoint (control at the previous height), then a
// smooth continuation to the point.
export function linePath(values: readonly number[], scale: number): string {
  const p = points(values, scale);
  if (p.length === 0) return "";
  const out = [`M${num(p[0][0])} ${num(p[0][1])}`];
  for (let i = 1; i < p.length; i++) {
    const [x0, y0] = p[i - 1];
    const [x1, y1] = p[i];
    const mx = (x0 + x1) / 2;
    out.push(`Q${num(mx)} ${num(y0)} ${num(mx)} ${num((y0 + y1) / 2)}`, `T${num(x1)} ${num(y1)}`);
  }
  return out.join(" ");
}

export const areaPath = (values: readonly number[], scale: number) => `${linePath(values, scale)} L${LEFT + SPAN} ${BASE} L${LEFT} ${BASE} Z`;

export const peakRate = (history: readonly { dl: number }[]) => history.reduce((m, h) => Math.max(m, h.dl), 0);

// Dashed guides at a quarter, half and three quarters of the plot height.
export const GUIDES = [0.25, 0.5, 0.75].map((f) => BASE - f * RISE);
