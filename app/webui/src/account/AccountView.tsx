// The account view: who is signed in, the wallet, the devices and the
// shortcuts into the web panel.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useSWRConfig } from "swr";
import { useConfirm } from "../feedback/confirm";
import { useToast } from "../feedback/toast";
import { humanizeError } from "../i18n/errors";
import { useOpenerFailureToast } from "../i18n/opener";
import { signOutEntry, useSlot } from "../shell/registry";
import { errorCode } from "../session/client";
import { useGuestConfig } from "../session/guestConfig";
import { useUserDevices, useUserInfo } from "../session/reads";
import { removeDevice, USER_DEVICES_KEY, type DeviceRecord } from "../session/service";
import { nowSec } from "../session/store";
import { deviceIcon, deviceLimit, initialsOf, isOnline, lastSeen, money } from "./format";
import { openPanelLink } from "./panelLink";
import { VerifyDialog, type VerifyRequest } from "./VerifyDialog";

export const PANEL_TILES: { key: string; path: string; icon: string }[] = [
  { key: "buyPlan", path: "/plan", icon: "◇" },
  { key: "orders", path: "/order", icon: "≣" },
  { key: "referral", path: "/invite", icon: "⚭" },
  { key: "traffic", path: "/traffic", icon: "▤" },
  { key: "support", path: "/ticket", icon: "✉" },
  { key: "settings", path: "/profile", icon: "⚙" },
  { key: "docs", path: "/knowledge", icon: "☰" },
];

const ICONS = { phone: "▯", desktop: "🖥", laptop: "💻" };

function DeviceRow({ d, removing, onRemove }: { d: DeviceRecord; removing: boolean; onRemove: () => void }) {
  const { t } = useTranslation("account");
  const now = nowSec();
  const online = isOnline(d, now);
  const details = [d.os, d.app_version ? `v${d.app_version}` : null, d.last_ip];
  if (!d.is_current && !online) {
    const ls = lastSeen(d.last_seen_at, now);
    details.push(t(ls.key, { count: ls.count }));
  }
  const detail = details.filter(Boolean).join(" · ") || "—";
  return (
    <li className="device-row" data-device={d.device_uuid}>
      <span className={`device-icon ${deviceIcon(d)}`} aria-hidden>
        {ICONS[deviceIcon(d)]}
      </span>
      <span className={`device-dot${online ? " on" : ""}`} title={online ? t("devices.online") : t("devices.offline")} />
      <div className="device-main">
        <div className="device-name">
          {d.name || t("devices.unnamed")}
          {d.is_current ? <span className="accent"> · {t("devices.thisDevice")}</span> : online ? <span className="green"> · {t("devices.online")}</span> : null}
        </div>
        <div className="device-detail">{detail}</div>
      </div>
      {!d.is_current && (
        <button type="button" className="device-remove" disabled={removing} onClick={onRemove}>
          {removing ? t("devices.removing") : t("devices.remove")}
        </button>
      )}
    </li>
  );
}

export function AccountView() {
  const { t } = useTranslation("account");
  const { t: ts } = useTranslation("shell");
  const cfg = useGuestConfig();
  const confirm = useConfirm();
  const toast = useToast();
  const openerFailed = useOpenerFailureToast("account.openPanel");
  const signOut = useSlot(signOutEntry);
  const { mutate } = useSWRConfig();
  const info = useUserInfo();
  const devices = useUserDevices(60000);
  const [removing, setRemoving] = useState<string | null>(null);
  const [verify, setVerify] = useState<VerifyRequest | null>(null);
  const list = devices.data ?? [];
  const limit = deviceLimit(cfg);
  const website = typeof cfg.website_url === "string" ? cfg.website_url : "";
  const open = (path: string) => void openPanelLink(website, path, openerFailed);

  const drop = (uuid: string) => void mutate(USER_DEVICES_KEY, (cur: DeviceRecord[] | undefined) => (cur ?? []).filter((x) => x.device_uuid !== uuid), { revalidate: false });

  const remove = async (d: DeviceRecord) => {
    if (removing) return;
    const name = d.name || t("devices.unknownDevice");
    const os = d.os || t("devices.unknownOs");
    const ok = await confirm<boolean>({
      title: t("devices.confirmTitle"),
      message: t("devices.confirmMessage"),
      detail: `${name} · ${os}${d.last_ip ? ` · ${d.last_ip}` : ""}`,
      confirmText: t("devices.remove"),
      cancelText: t("verify.cancel"),
      danger: true,
      confirmValue: true,
      cancelValue: false,
    });
    if (!ok) return;
    setRemoving(d.device_uuid);
    try {
      await removeDevice(d.device_uuid);
      drop(d.device_uuid);
      toast.success(t("devices.removed"));
    } catch (e) {
      if (errorCode(e) === "DEVICE_DELETE_VERIFY_REQUIRED") {
        const body = (e as { response?: { data?: { verify_method?: unknown } } }).response?.data;
        setVerify({ deviceUuid: d.device_uuid, method: body?.verify_method === "email_code" ? "email_code" : "password", label: `${name} · ${os}` });
      } else {
        toast.error(t("devices.removeFailed"), humanizeError("account.kickDevice", e));
      }
    } finally {
      setRemoving(null);
    }
  };

  // The shell's confirmation, then the gate's sign-out.
  const askSignOut = async () => {
    const ok = await confirm<boolean>({
      title: ts("signOut.title"),
      message: `${ts("signOut.message")}\n${ts("signOut.message2")}`,
      confirmText: ts("signOut.confirm"),
      cancelText: ts("signOut.cancel"),
      danger: false,
      confirmValue: true,
      cancelValue: false,
    });
    if (ok) signOut?.(true);
  };

  const u = info.data;
  const email = u?.email ?? "";
  let body: React.ReactNode;
  if (devices.isLoading && list.length === 0) body = <div className="muted">{t("loading")}</div>;
  else if (devices.error && list.length === 0) body = <div className="muted">{t("devices.loadFailed")}</div>;
  else if (list.length === 0) body = <div className="muted">{t("devices.none")}</div>;
  else
    body = (
      <ul className="device-list">
        {list.map((d) => (
          <DeviceRow key={d.device_uuid} d={d} removing={removing === d.device_uuid} onRemove={() => void remove(d)} />
        ))}
      </ul>
    );

  return (
    <div className="account-view">
      <section className="card account-head">
        <div className="account-avatar" style={{ width: 56, height: 56 }}>
          {initialsOf(email)}
        </div>
        <div className="account-email">{u ? email : info.error ? "—" : t("loading")}</div>
        <div className="account-actions">
          <button type="button" onClick={() => open("/dashboard")}>
            {t("openPanel")}
          </button>
          <button type="button" onClick={() => void askSignOut()}>
            {t("signOut")}
          </button>
        </div>
        {info.error && !u && (
          <div className="account-offline">
            {t("offline")}{" "}
            <button type="button" onClick={() => void info.mutate()}>
              {t("retry")}
            </button>
          </div>
        )}
        <div className="account-figures">
          <div>
            <span>{t("wallet.total")}</span>
            <b className="accent">{u ? money(u.balance + u.commission_balance) : "—"}</b>
          </div>
          <div>
            <span>{t("wallet.balance")}</span>
            <b>{u ? money(u.balance) : "—"}</b>
          </div>
          <div>
            <span>{t("wallet.referral")}</span>
            <b className="cyan">{u ? money(u.commission_balance) : "—"}</b>
          </div>
          <button type="button" onClick={() => open("/wallet")}>
            {t("wallet.open")}
          </button>
        </div>
      </section>
      <section className="card account-devices">
        <h3>
          {t("devices.title")}
          {limit > 0 && (
            <span className="device-count">
              {list.length} / {limit}
            </span>
          )}
        </h3>
        {body}
      </section>
      <section className="account-links">
        <h3>{t("panel.title")}</h3>
        <div className="panel-tiles" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(150px, 1fr))" }}>
          {PANEL_TILES.map((tile) => (
            <button type="button" key={tile.key} className="panel-tile" onClick={() => open(tile.path)}>
              <span aria-hidden>{tile.icon}</span>
              {t(`panel.${tile.key}`)}
              <span aria-hidden>↗</span>
            </button>
          ))}
        </div>
      </section>
      {verify && <VerifyDialog req={verify} onRemoved={drop} onClose={() => setVerify(null)} />}
    </div>
  );
}
