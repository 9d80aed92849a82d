// The full-window progress overlay of signing in and out.
import { useTranslation } from "react-i18next";

export type Direction = "in" | "out";
export const STEPS: Record<Direction, string[]> = {
  in: ["connecting", "verifying", "syncing"],
  out: ["signing-out", "clearing", "signed-out"],
};

export interface OverlayState {
  visible: boolean;
  opaque: boolean;
  direction: Direction;
  status: string;
}

export function SessionOverlay({ state }: { state: OverlayState }) {
  const { t } = useTranslation("connecting");
  if (!state.visible) return null;
  const d = state.direction;
  const steps = STEPS[d];
  const at = steps.indexOf(state.status);
  const known = at >= 0;
  const title = known ? t(`${d}.${state.status}.title`) : t(`${d}.fallbackTitle`);
  const subtitle = known ? t(`${d}.${state.status}.subtitle`) : "";
  return (
    <div className={`session-overlay${state.opaque ? " opaque" : ""}`} role="status" aria-live="polite" data-direction={d} data-status={state.status}>
      <div className="session-overlay-corner">
        <img className="logo-mark" src="/logo-mark-lime.png" alt="" />
        <span>TAMRIX</span>
      </div>
      <div className="session-overlay-strip">
        <span>{t("strip.left")}</span>
        <span>
          {t("strip.tls")}
          {t("strip.right")}
        </span>
      </div>
      <div className="boot-orb session-orb" aria-hidden>
        <span className="ring" />
        <span className="ring inner" />
      </div>
      <div className="session-kicker">{t(`${d}.kicker`)}</div>
      <h2 className="session-title">{title}</h2>
      <p className="session-subtitle">{subtitle}</p>
      <div className="session-bar" />
      <ol className="session-steps">
        {steps.map((s, i) => (
          <li key={s} className={i === at ? "current" : known && i < at ? "passed" : undefined}>
            {t(`${d}.${s}.step`)}
          </li>
        ))}
      </ol>
    </div>
  );
}
