import { beforeAll, describe, expect, it } from "vitest";
import i18n from "./index";

// The start-up, connect and update texts exactly as the screens quote them;
// parity with zh-CN is checked for every key by texts.test.ts.
beforeAll(() => i18n.changeLanguage("en-US"));

describe("start-up, connect and update texts", () => {
  it.each([
    ["notices:kernel.startFailed", "Kernel failed to start"],
    ["notices:kernel.startTimeout", "Kernel startup timed out, please try again"],
    ["notices:proxy.enableFailed", "Failed to enable proxy"],
    ["notices:proxy.disconnectFailed", "Failed to disconnect proxy"],
    ["notices:proxy.manualClearHint", "You can clear it manually in System Preferences"],
    ["notices:elevation.title", "Administrator required"],
    ["notices:elevation.message", "TUN mode needs administrator privileges. Restart the app as administrator to enable it?"],
    ["notices:elevation.confirm", "Restart as administrator"],
    ["notices:elevation.cancel", "Cancel"],
    ["notices:elevation.failed", "Not elevated — TUN was not enabled"],
    ["notices:tunGrant.title", "Authorize TUN"],
    ["notices:tunGrant.message", "Enabling TUN needs to authorize the core (you'll be asked for your password once)."],
    ["notices:tunGrant.confirm", "Authorize"],
    ["notices:tunGrant.cancel", "Cancel"],
    ["notices:tunGrant.failed", "Authorization failed or was cancelled — TUN was not enabled"],
    ["notices:takeover.switchFailed", "Failed to switch takeover mode"],
    ["notices:takeover.reverted", "Reverted to direct connection"],
    ["notices:takeover.revertedSub", "Kernel stopped unexpectedly · system proxy reset"],
    ["notices:update.downloadFailed", "Update download failed"],
    ["notices:update.downloadFailedSub", "Network interrupted or verification failed — click download to retry"],
    ["notices:update.installFailed", "Update install failed"],
    ["notices:update.rail", "Software update"],
    ["notices:update.changelog.title", "New version v{{version}}"],
    ["notices:update.changelog.empty", "Maintenance release. No user-facing changes."],
    ["notices:update.changelog.hint", "The update downloads automatically and applies after restart"],
    ["notices:update.changelog.later", "Later"],
    ["notices:update.changelog.updateNow", "Update Now"],
    ["notices:update.changelog.close", "Close"],
    ["notices:subscription.gate.no-subscription.title", "No Active Subscription"],
    ["notices:subscription.gate.no-subscription.message", "Purchase a subscription to access global nodes and smart routing."],
    ["notices:subscription.gate.no-subscription.confirm", "Go to Plans"],
    ["notices:subscription.gate.suspended.title", "Account Suspended"],
    ["notices:subscription.gate.suspended.message", "Your account has been suspended and cannot connect. Visit the Plans page to see when it will be restored."],
    ["notices:subscription.gate.suspended.confirm", "Go to Plans"],
    ["notices:subscription.gate.expired.title", "Subscription Expired"],
    ["notices:subscription.gate.expired.message", "Your current plan has expired. Renew on the Plans page to reconnect."],
    ["notices:subscription.gate.expired.confirm", "Go to Plans"],
    ["notices:subscription.gate.traffic-depleted.title", "Monthly Traffic Exhausted"],
    ["notices:subscription.gate.traffic-depleted.message", "Your subscription traffic has run out. Top up or reset your quota on the Plans page."],
    ["notices:subscription.gate.traffic-depleted.confirm", "Go to Plans"],
    ["notices:subscription.gate.other.title", "Subscription Unavailable"],
    ["notices:subscription.gate.other.message", "Your subscription is currently unavailable. Visit the Plans page for details."],
    ["notices:subscription.gate.other.confirm", "Go to Plans"],
    ["notices:subscription.gate.unconfirmed.title", "Can't Verify Subscription"],
    ["notices:subscription.gate.unconfirmed.message", "The panel is temporarily unreachable, so your subscription can't be verified. Check your network and retry, or open the subscription page."],
    ["notices:subscription.gate.unconfirmed.confirm", "Open Subscription Page"],
    ["notices:subscription.cancel", "Cancel"],
    ["common:boot.kicker", "BOOT · INIT"],
    ["common:boot.title", "Initializing"],
    ["common:boot.titleError", "Connecting"],
    ["common:boot.subtitle", "Loading client configuration from the server"],
    ["common:boot.subtitleResume", "Connection temporarily unavailable. You will be signed in automatically when it recovers."],
    ["common:boot.subtitleRetry", "Connection temporarily unavailable. Startup will continue automatically when it recovers."],
    ["common:boot.slow", "Connecting is taking longer than usual. We'll keep trying automatically; you can come back later."],
    ["common:boot.retryNow", "Retry now"],
    ["common:boot.retrying", "Retrying…"],
    ["common:boot.continueOffline", "Continue offline"],
    ["common:boot.details", "Show error details"],
    ["common:boot.handshake", "SECURE · HANDSHAKE"],
    ["common:boot.loadingConfig", "Loading config"],
    ["common:boot.reconnecting", "Reconnecting automatically"],
    ["shell:update.available", "Update available"],
    ["shell:update.manualRequired", "Manual download required"],
    ["shell:update.download", "Download"],
    ["shell:update.view", "View"],
    ["shell:update.downloading", "Downloading"],
    ["shell:update.downloadComplete", "Download complete"],
    ["shell:update.restartToApply", "Restart to apply update"],
    ["shell:update.restartApp", "Restart app"],
    ["shell:appshell.fatal.message", "The app encountered an error. Please restart."],
  ])("%s reads %s", (key, text) => {
    const [ns, path] = key.split(":");
    expect(i18n.getResource("en-US", ns, path)).toBe(text);
    expect(typeof i18n.getResource("zh-CN", ns, path)).toBe("string");
    expect(i18n.getResource("zh-CN", ns, path)).not.toBe("");
  });

  it("fills the version into the changelog title", () => {
    expect(i18n.t("update.changelog.title", { ns: "notices", version: "1.2.3", lng: "en-US" })).toBe("New version v1.2.3");
  });
});
