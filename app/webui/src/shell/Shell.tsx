import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useConnectRestoreHooks, useConnectTrayHooks } from "../connect";
import { useConfirm } from "../feedback/confirm";
import { useConfigToasts, useKernelToasts } from "../feedback/eventToasts";
import { setMenuLanguage } from "../ipc/commands";
import { useNodeRates } from "../session/reads";
import { AppStateProvider, useAppState } from "../state/appState";
import { useSubscriptionShellHooks } from "../subscription/handlers";
import { useConnectionsCount, useKernelConfigs, useKernelModeSync, useKernelSelectionSync, useTrafficStream } from "../state/background";
import { UpdateProvider } from "../update";
import { TitleBar } from "../window/TitleBar";
import { useQuitRitual } from "../window/quit";
import { Placeholder } from "./Placeholder";
import { nodeBadgeFeed, signOutEntry, useSlot, views, type ViewKey } from "./registry";
import { Sidebar } from "./Sidebar";
import { applyTheme, readCollapsed, readTheme, SIDEBAR_KEY, THEME_KEY, writeLocal, type Theme } from "./storage";
import { TopBar } from "./TopBar";

// Mounted by the shell, in order.
function ShellHooks() {
  useSubscriptionShellHooks();
  useConnectRestoreHooks();
  useKernelToasts();
  useConfigToasts();
  useKernelModeSync(useKernelConfigs());
  useTrafficStream();
  useConnectionsCount();
  useKernelSelectionSync(useNodeRates());
  useConnectTrayHooks();
  useQuitRitual();
  return null;
}

// Every language change reaches the tray menu.
function useMenuLanguage() {
  const { i18n } = useTranslation();
  useEffect(() => {
    const forward = (lng: string) => void setMenuLanguage(lng).catch(() => {});
    i18n.on("languageChanged", forward);
    return () => i18n.off("languageChanged", forward);
  }, [i18n]);
}

// Counts mounts, so a test can tell a re-render from a remount.
export const shellMounts = { n: 0 };

function ShellBody() {
  const { t } = useTranslation("shell");
  const confirm = useConfirm();
  const { state } = useAppState();
  const registered = useSlot(views);
  const signOut = useSlot(signOutEntry);
  const [theme, setTheme] = useState<Theme>(readTheme);
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const first = useRef(true);
  useMenuLanguage();

  useEffect(() => {
    shellMounts.n++;
  }, []);
  useEffect(() => applyTheme(theme), [theme]);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    writeLocal(SIDEBAR_KEY, collapsed ? "1" : "0");
  }, [collapsed]);

  const flipTheme = () =>
    setTheme((th) => {
      const next = th === "dark" ? "light" : "dark";
      writeLocal(THEME_KEY, next);
      return next;
    });

  const askSignOut = async () => {
    const ok = await confirm<boolean>({
      title: t("signOut.title"),
      message: `${t("signOut.message")}\n${t("signOut.message2")}`,
      confirmText: t("signOut.confirm"),
      cancelText: t("signOut.cancel"),
      danger: false,
    });
    if (ok) signOut?.(true);
  };

  const route = state.route as ViewKey;
  const View = registered[route];
  const BadgeFeed = useSlot(nodeBadgeFeed);
  return (
    <div className="window app-main">
      <ShellHooks />
      {BadgeFeed && <BadgeFeed />}
      <TitleBar />
      <Sidebar collapsed={collapsed} onToggle={() => setCollapsed((c) => !c)} onSignOut={askSignOut} />
      <div className="main-column">
        <TopBar theme={theme} onFlipTheme={flipTheme} />
        <main className="view-area">{View ? <View /> : <Placeholder view={route} />}</main>
      </div>
    </div>
  );
}

export function Shell() {
  return (
    <AppStateProvider>
      <UpdateProvider>
        <ShellBody />
      </UpdateProvider>
    </AppStateProvider>
  );
}
