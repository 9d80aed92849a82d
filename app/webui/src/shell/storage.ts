// Browser storage that may be unavailable or full: failures give defaults.
export function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
export function writeLocal(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // The default applies next time.
  }
}

export const THEME_KEY = "tamrix.theme";
export const SIDEBAR_KEY = "tamrix.sidebarCollapsed";
export type Theme = "light" | "dark";

export const readTheme = (): Theme => (readLocal(THEME_KEY) === "light" ? "light" : "dark");
export const readCollapsed = () => readLocal(SIDEBAR_KEY) === "1";

export function applyTheme(theme: Theme) {
  if (theme === "light") document.documentElement.setAttribute("data-theme", "light");
  else document.documentElement.removeAttribute("data-theme");
}

// VELTRANE_FONT_SIZE at build time: small, medium or large.
export function fontSize(raw: string | undefined): "small" | "medium" | "large" {
  const v = (raw ?? "").trim().toLowerCase();
  if (v === "") return "medium";
  if (v === "small" || v === "medium" || v === "large") return v;
  console.warn("[fontSize] unknown VELTRANE_FONT_SIZE=", raw);
  return "medium";
}
