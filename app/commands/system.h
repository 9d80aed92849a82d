// The handlers of the system-integration commands: the takeover, the
// system proxy, TUN rights, launch at login with TUN rights and the tray.
#pragma once

#include "app/commands/call.h"
#include "app/runtime/asio.h"

namespace tamrix::commands::system {

void TakeoverGetActive(CallCtx& c);
void TakeoverGetMode(CallCtx& c);
asio::awaitable<void> TakeoverGetSession(CallCtx c);
asio::awaitable<void> TakeoverApply(CallCtx c);
asio::awaitable<void> TakeoverClear(CallCtx c);
asio::awaitable<void> TakeoverShutdown(CallCtx c);
asio::awaitable<void> TakeoverSwitch(CallCtx c);
asio::awaitable<void> SysproxyApply(CallCtx c);
asio::awaitable<void> SysproxyClear(CallCtx c);
asio::awaitable<void> SysproxyCurrent(CallCtx c);
void TunNeedsElevation(CallCtx& c);
void ShouldResumeTun(CallCtx& c);
asio::awaitable<void> RestartAsAdmin(CallCtx c);
void TunGrantSupported(CallCtx& c);
asio::awaitable<void> TunGrant(CallCtx c);
void AdminAutostartSupported(CallCtx& c);
void AdminAutostartSet(CallCtx& c);
asio::awaitable<void> TraySetStatus(CallCtx c);
void SetMenuLanguage(CallCtx& c);
void TraySetAutostart(CallCtx& c);

}  // namespace tamrix::commands::system
