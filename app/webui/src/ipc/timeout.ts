// Settles as the promise does, or rejects with "<label> timed out after
// <ms>ms" when the time runs out first.
export function withTimeout<T>(p: Promise<T>, ms: number, label = "operation"): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expiry = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${label} timed out after ${ms}ms`)), ms);
  });
  return Promise.race([p, expiry]).finally(() => clearTimeout(timer));
}
