// The account summary at the foot of the sidebar.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useUserInfo } from "../session/reads";
import { formatBytes } from "../state/format";
import { tempQuotaText, usageLabel } from "../subscription/derived";
import { useSubscription } from "../subscription/store";
import { initialsOf } from "./format";

export function SidebarAccount({ collapsed, onSignOut }: { collapsed: boolean; onSignOut: () => void }) {
  const { t } = useTranslation("shell");
  const { t: tn } = useTranslation("notices");
  const { t: ta } = useTranslation("account");
  const { data } = useUserInfo();
  const { sub } = useSubscription();
  const [open, setOpen] = useState(false);
  const email = data?.email ?? "";
  const usage = usageLabel(sub, ta);
  const temp = sub ? tempQuotaText(sub, tn, formatBytes, true) : null;
  const line = (
    <div className="account-usage" title={temp?.tooltip}>
      {usage}
      {temp ? ` · ${temp.inline}` : ""}
    </div>
  );
  if (collapsed)
    return (
      <div className="account-row collapsed">
        <button type="button" className="account-avatar-btn" title={t("nav.account")} aria-label={t("nav.account")} onClick={() => setOpen((o) => !o)}>
          <span className="account-avatar" style={{ width: 24, height: 24 }}>
            {initialsOf(email)}
          </span>
        </button>
        {open && (
          <div className="account-flyout">
            <span className="account-avatar" style={{ width: 30, height: 30 }}>
              {initialsOf(email)}
            </span>
            <div className="account-email">{email}</div>
            {line}
            <button type="button" className="account-flyout-signout" onClick={onSignOut}>
              {t("sidebar.signOut")}
            </button>
          </div>
        )}
      </div>
    );
  return (
    <div className="account-row">
      <span className="account-avatar" style={{ width: 24, height: 24 }}>
        {initialsOf(email)}
      </span>
      <div className="account-text">
        <div className="account-email">{email}</div>
        {line}
      </div>
      <button type="button" className="sign-out" title={t("sidebar.signOut")} aria-label={t("sidebar.signOut")} onClick={onSignOut}>
        ⎋
      </button>
    </div>
  );
}
