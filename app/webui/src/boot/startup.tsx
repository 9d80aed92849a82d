import * as Sentry from "@sentry/react";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import i18n from "../i18n";
import { isDevMode } from "../i18n/devMode";
import { launchShouldHide, setMenuLanguage, windowSetFocus, windowShow } from "../ipc/commands";
import { applyTheme, fontSize, readTheme } from "../shell/storage";
import { Root } from "../Root";
import { initErrorReporting } from "./sentry";

// Its built-in default is Chinese, for when the resources themselves fail.
function Fatal() {
  return <p className="fatal">{i18n.t("appshell.fatal.message", { ns: "shell", defaultValue: "应用遇到错误，请重启。" })}</p>;
}

// The tray menu follows the page's language.
export function forwardMenuLanguage() {
  const send = (lng: string) => void setMenuLanguage(lng).catch(() => {});
  const now = () => send(i18n.language === "en-US" ? "en-US" : "zh-CN");
  if (i18n.isInitialized) now();
  else i18n.on("initialized", now);
  i18n.on("languageChanged", send);
}

// A silent start at login stays hidden; the tray brings the window back.
export async function showUnlessSilent() {
  const hide = await launchShouldHide()
    .then((v) => v === true)
    .catch(() => false);
  if (hide) return;
  await windowShow().catch(() => {});
  await windowSetFocus().catch(() => {});
}

// The steps before anything renders, in order, then the root.
export async function startUp(el: HTMLElement) {
  await initErrorReporting();
  document.documentElement.setAttribute("data-font-size", fontSize(import.meta.env.VELTRANE_FONT_SIZE));
  applyTheme(readTheme());
  document.addEventListener("contextmenu", (e) => {
    if (!isDevMode()) e.preventDefault();
  });
  forwardMenuLanguage();
  createRoot(el).render(
    <StrictMode>
      <Sentry.ErrorBoundary fallback={<Fatal />}>
        <Root />
      </Sentry.ErrorBoundary>
    </StrictMode>,
  );
  setTimeout(() => void showUnlessSilent(), 0);
}
