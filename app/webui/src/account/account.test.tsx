// The account view's rules and its device removal.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { SWRConfig } from "swr";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProviders } from "../feedback/FeedbackProviders";
import i18n from "../i18n/index";
import { setClient } from "../ipc/transport";
import { GuestConfigProvider } from "../session/guestConfig";
import * as service from "../session/service";
import { sessionStore } from "../session/store";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { AccountView } from "./AccountView";
import { deviceIcon, deviceLimit, initialsOf, isOnline, lastSeen, money } from "./format";
import { openPanelLink, panelUrl, planPath } from "./panelLink";

// The first render of a screen is slow on a loaded machine.
vi.setConfig({ testTimeout: 20000 });

vi.mock("../session/service", async (orig) => ({
  ...(await orig<typeof import("../session/service")>()),
  userInfo: vi.fn(),
  userDevices: vi.fn(),
  removeDevice: vi.fn(),
  sendRemovalCode: vi.fn(),
}));
const svc = vi.mocked(service);
const NOW = Math.floor(Date.now() / 1000);

let app: FakeApp;
beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  app = installFakeApp({ "plugin:opener|open_url": null, session_clear: null });
  sessionStore.replace({ access_token: "tok/en", access_expired_ts: NOW + 7200, refresh_token: "r", refresh_expired_ts: NOW + 86400 });
});
afterEach(() => {
  cleanup();
  setClient(null);
  vi.restoreAllMocks();
});

describe("rules", () => {
  it.each([
    ["ada.lovelace@example.com", "AL"],
    ["a@example.com", "AA"],
    ["_@example.com", "US"],
    ["bob@example.com", "BO"],
    ["x-y+z@example.com", "XY"],
    ["", "··"],
  ])("initials of %j are %s", (e, i) => expect(initialsOf(e)).toBe(i));

  it("money: balance 12345 and referral 55", () => {
    expect([money(12345), money(55), money(12345 + 55), money(undefined)]).toEqual(["¥123.45", "¥0.55", "¥124.00", "—"]);
  });

  it.each([
    [299, true, null],
    [300, false, { key: "devices.lastSeen.minutes", count: 5 }],
    [45 * 86400, false, { key: "devices.lastSeen.months", count: 1 }],
    [400 * 86400, false, { key: "devices.lastSeen.longAgo" }],
    [59, true, null],
    [7200, false, { key: "devices.lastSeen.hours", count: 2 }],
    [3 * 86400, false, { key: "devices.lastSeen.days", count: 3 }],
  ])("last seen %i s ago: online %s", (ago, online, seen) => {
    const d = { device_uuid: "d", last_seen_at: NOW - ago };
    expect(isOnline(d, NOW)).toBe(online);
    if (seen) expect(lastSeen(d.last_seen_at, NOW)).toEqual(seen);
  });

  it("texts of the last-seen keys", () => {
    const t = (k: string, count?: number) => i18n.t(k, { ns: "account", count });
    expect([t("devices.lastSeen.never"), t("devices.lastSeen.minutes", 5), t("devices.lastSeen.days", 1), t("devices.lastSeen.days", 2), t("devices.lastSeen.months", 1)]).toEqual(["Never active", "5 min ago", "1 day ago", "2 days ago", "1 mo ago"]);
  });

  it("device limit 5 by default; icons by platform and OS", () => {
    expect([deviceLimit({}), deviceLimit({ device_limit: 3 })]).toEqual([5, 3]);
    expect([
      deviceIcon({ device_uuid: "", platform: "ios" }),
      deviceIcon({ device_uuid: "", platform: "desktop", os: "Linux 6.1 (Debian)" }),
      deviceIcon({ device_uuid: "", platform: "desktop", os: "macOS 14" }),
      deviceIcon({ device_uuid: "", platform: "tv" }),
    ]).toEqual(["phone", "desktop", "laptop", "laptop"]);
  });

  it("panel links: token only to an https site; the plan path", () => {
    expect(panelUrl("https://panel.example//", "/dashboard", "a/b")).toBe("https://panel.example/?redirect=%2Fdashboard#/login?token=a%2Fb");
    expect(panelUrl("http://panel.example", "/dashboard", "a")).toBe("http://panel.example/?redirect=%2Fdashboard#/login");
    expect(panelUrl("https://panel.example", "/wallet", null)).toBe("https://panel.example/?redirect=%2Fwallet#/login");
    expect([planPath(), planPath(7, "renew"), planPath(0, null)]).toEqual(["/plan", "/plan?planId=7&scene=renew", "/plan"]);
  });

  it("a website without a scheme opens nothing and warns without the token", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await openPanelLink("panel.example", "/dashboard", () => {});
    await openPanelLink("https://panel.example", "/dashboard", () => {});
    expect(app.argsOf("plugin:opener|open_url")).toEqual([{ url: "https://panel.example/?redirect=%2Fdashboard#/login?token=tok%2Fen", with: null }]);
    expect(warn).toHaveBeenCalledOnce();
  });
});

describe("view", () => {
  const DEVICES = [
    { device_uuid: "me", name: "box", os: "Linux 6", platform: "desktop", app_version: "0.2.11", is_current: true },
    { device_uuid: "ph", name: "Phone", os: "iOS 17", platform: "ios", last_ip: "203.0.113.9", last_seen_at: NOW - 4000 },
  ];
  function mount(cfg = {}) {
    svc.userInfo.mockResolvedValue({ data: { email: "ada.lovelace@example.com", balance: 12345, commission_balance: 55 } } as never);
    svc.userDevices.mockResolvedValue({ data: DEVICES } as never);
    return render(
      <SWRConfig value={{ provider: () => new Map(), dedupingInterval: 0 }}>
        <FeedbackProviders>
          <GuestConfigProvider config={{ website_url: "https://panel.example", ...cfg }}>
            <AccountView />
          </GuestConfigProvider>
        </FeedbackProviders>
      </SWRConfig>,
    );
  }
  const err = (status: number, data: Record<string, unknown>) => Object.assign(new Error(String(data.message ?? "x")), { isAxiosError: true, response: { status, data } });

  it("shows the wallet, the devices and the count against the default limit", async () => {
    mount();
    expect(await screen.findByText("ada.lovelace@example.com")).toBeTruthy();
    expect(screen.getByText("¥124.00")).toBeTruthy();
    expect(screen.getByText("¥123.45")).toBeTruthy();
    expect(await screen.findByText("2 / 5")).toBeTruthy();
    const phone = document.querySelector('[data-device="ph"]') as HTMLElement;
    expect(within(phone).getByText("iOS 17 · 203.0.113.9 · 1 hr ago")).toBeTruthy();
    expect(document.querySelector('[data-device="me"] .device-remove')).toBeNull();
  });

  it("a wrong removal password keeps the dialog with Incorrect password; the device stays", async () => {
    svc.removeDevice.mockRejectedValueOnce(err(403, { error_code: "DEVICE_DELETE_VERIFY_REQUIRED", verify_method: "password" }));
    svc.removeDevice.mockRejectedValueOnce(err(403, { error_code: "DEVICE_DELETE_PASSWORD_INVALID" }));
    svc.removeDevice.mockResolvedValueOnce({ data: null } as never);
    mount();
    const remove = await screen.findByRole("button", { name: "Remove" });
    fireEvent.click(remove);
    const confirm = await screen.findByRole("alertdialog");
    expect(confirm.textContent).toContain("Phone · iOS 17 · 203.0.113.9");
    await act(async () => fireEvent.click(within(confirm).getByRole("button", { name: "Remove" })));
    const dialog = await screen.findByRole("dialog", { name: "Verify it's you" });
    expect(within(dialog).getByText("Phone · iOS 17")).toBeTruthy();
    fireEvent.change(within(dialog).getByLabelText("Account password"), { target: { value: "wrong" } });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Verify & remove" })));
    expect(within(dialog).getByText("Incorrect password")).toBeTruthy();
    expect(document.querySelector('[data-device="ph"]')).not.toBeNull();
    expect(svc.removeDevice.mock.calls[1]).toEqual(["ph", { password: "wrong" }]);
    fireEvent.change(within(dialog).getByLabelText("Account password"), { target: { value: "right" } });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Verify & remove" })));
    expect(screen.queryByRole("dialog", { name: "Verify it's you" })).toBeNull();
    expect(document.querySelector('[data-device="ph"]')).toBeNull();
    expect(await screen.findByText("Device removed")).toBeTruthy();
  });
});
