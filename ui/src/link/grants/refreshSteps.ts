// The refresh steps the application root runs, over the installation and
// readiness operations.
import type { OfflineGrantContext, OfflineGrantSteps } from "../../host/root/servicePorts";
import { hasInstalledDeviceGrant, installOfflineGrantConfiguration, requestOfflineGrants, type GrantFences } from "./install";
import { readPendingReadiness, sendOfflineGrantReadiness, type ReadinessContext, type ReadinessIntent } from "./readiness";

export function offlineGrantRefreshSteps(fences?: GrantFences): OfflineGrantSteps {
  const ctx = (context: OfflineGrantContext): ReadinessContext => ({ ...context, fences });
  return {
    // A report still pending from an earlier cycle goes first, with its own request id.
    buildReadinessIntent: (context) => readPendingReadiness(ctx(context)),
    sendOfflineGrantReadiness: async (context, intent) => {
      await sendOfflineGrantReadiness(ctx(context), (intent as ReadinessIntent | null | undefined) ?? undefined);
    },
    installOfflineGrantConfiguration: async (context) => {
      await installOfflineGrantConfiguration(ctx(context));
    },
    hasInstalledDeviceGrant: (context) => hasInstalledDeviceGrant(ctx(context)),
    requestOfflineGrants: (context) => requestOfflineGrants(ctx(context)),
  };
}
