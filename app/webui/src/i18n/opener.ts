import { useCallback } from "react";
import { useTranslation } from "react-i18next";
import { openUrl } from "../ipc/commands";
import { errorText } from "../ipc/transport";
import { useToast } from "../feedback/toast";
import { humanizeError, redact, reportError } from "./errors";

// Opens a link in the default browser; a dismissed system dialog is no
// error.
export async function openExternal(url: string, onError?: (e: unknown) => void): Promise<void> {
  try {
    await openUrl(url);
  } catch (e) {
    if (/\bos error 1223\b/i.test(errorText(e))) {
      console.debug("[openExternal] user dismissed the OS open dialog:", redact(url));
      return;
    }
    if (onError) onError(e);
    else reportError("openExternal", e);
  }
}

export function useOpenerFailureToast(scope: string) {
  const toast = useToast();
  const { t } = useTranslation("common");
  return useCallback(
    (e: unknown) => toast.error(t("opener.failed"), humanizeError(scope, e) ?? t("opener.failedSub")),
    [toast, t, scope],
  );
}
