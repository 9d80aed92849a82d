// The page's texts: two languages, fifteen namespaces, all in the bundle.
import i18n from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";

export const LANGUAGES = [
  { code: "zh-CN", label: "简体中文", flag: "/flags/cn.svg" },
  { code: "en-US", label: "English", flag: "/flags/us.svg" },
] as const;
export type LanguageCode = (typeof LANGUAGES)[number]["code"];

export const NAMESPACES = [
  "account",
  "common",
  "auth",
  "connecting",
  "connections",
  "dashboard",
  "legal",
  "logs",
  "notices",
  "profiles",
  "proxies",
  "rules",
  "settings",
  "shell",
  "stats",
] as const;

export const LANGUAGE_KEY = "veltrane.language";

const files = import.meta.glob<{ default: Record<string, unknown> }>("./locales/*/*.json", { eager: true });

// "settings.resources.json" holds the "resources" texts of the "settings"
// namespace, so that one page's texts live in a file of their own.
export function resources() {
  const out: Record<string, Record<string, Record<string, unknown>>> = {};
  for (const [file, mod] of Object.entries(files).sort(([a], [b]) => a.length - b.length)) {
    const [, lang, ns, part] = /\.\/locales\/([^/]+)\/([^/.]+)(?:\.([^/.]+))?\.json$/.exec(file)!;
    const langs = (out[lang] ??= {});
    if (part) langs[ns] = { ...(langs[ns] ?? {}), [part]: { ...((langs[ns]?.[part] as object) ?? {}), ...mod.default } };
    else langs[ns] = { ...mod.default, ...(langs[ns] ?? {}) };
  }
  return out;
}

// zh* reads as Simplified Chinese, en* as American English, anything
// else falls back to Chinese.
export function toSupported(code: string | undefined | null): LanguageCode {
  const c = (code ?? "").toLowerCase();
  if (c.startsWith("zh")) return "zh-CN";
  if (c.startsWith("en")) return "en-US";
  return "zh-CN";
}

export function currentLanguage(): LanguageCode {
  const l = i18n.language;
  return l === "zh-CN" || l === "en-US" ? l : "zh-CN";
}

export function setLanguage(code: LanguageCode) {
  return i18n.changeLanguage(code);
}

i18n
  .use(LanguageDetector)
  .use(initReactI18next)
  .init({
    resources: resources(),
    fallbackLng: "zh-CN",
    supportedLngs: ["zh-CN", "en-US"],
    defaultNS: "common",
    ns: [...NAMESPACES],
    interpolation: { escapeValue: false },
    react: { useSuspense: false },
    detection: {
      order: ["localStorage", "navigator", "htmlTag"],
      lookupLocalStorage: LANGUAGE_KEY,
      caches: ["localStorage"],
      convertDetectedLanguage: toSupported,
    },
  });

export default i18n;
