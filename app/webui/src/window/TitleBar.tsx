import { useTranslation } from "react-i18next";
import { minimizeMainWindow, windowClose, windowIsFullscreen, windowSetFullscreen } from "../ipc/commands";

// The window has no native frame: this bar is its drag region and holds
// the three round buttons.
export function TitleBar() {
  const { t } = useTranslation("shell");
  const toggleFullscreen = () =>
    windowIsFullscreen()
      .then((fs) => windowSetFullscreen(!fs))
      .catch(() => {});
  return (
    <div className="titlebar" data-drag-region>
      <div className="traffic-lights">
        <button className="tl tl-close" aria-label={t("titlebar.close")} onClick={() => windowClose().catch(() => {})}>
          <span aria-hidden>×</span>
        </button>
        <button className="tl tl-min" aria-label={t("titlebar.minimize")} onClick={() => minimizeMainWindow().catch(() => {})}>
          <span aria-hidden>−</span>
        </button>
        <button className="tl tl-full" aria-label={t("titlebar.fullscreen")} onClick={toggleFullscreen}>
          <span aria-hidden>⤢</span>
        </button>
      </div>
    </div>
  );
}
