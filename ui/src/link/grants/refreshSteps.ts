// The refresh steps the application root runs, over the installation and
// readiness operations.
import type { OfflineGrantContext, OfflineGrantSteps } from "./refreshPort";
import { hasInstalledDeviceGrant, installOfflineGrantConfiguration, requestOfflineGrants, type GrantFences } from "./install";
import { readPendingReadiness, sendOfflineGrantReadiness, type ReadinessContext, type ReadinessIntent } from "./readiness";

export function offlineGrantRefreshSteps(fences?: GrantFences): OfflineGrantSteps {
  const ctx = (context: OfflineGrantContext): ReadinessContext => ({ ...context, fences });
  return {
    // Reports still pending from earlier cycles go first, oldest first, each
    // with its own request id; one that fails leaves the later ones for the
    // next cycle, so the server never sees them out of order.
    buildReadinessIntent: async (context) => {
      const pending = await readPendingReadiness(ctx(context));
      return pending.length > 0 ? pending : null;
    },
    sendOfflineGrantReadiness: async (context, intent) => {
      if (Array.isArray(intent)) {
        for (const one of intent as ReadinessIntent[]) await sendOfflineGrantReadiness(ctx(context), one);
        return;
      }
      await sendOfflineGrantReadiness(ctx(context), (intent as ReadinessIntent | null | undefined) ?? undefined);
    },
    installOfflineGrantConfiguration: async (context) => {
      await installOfflineGrantConfiguration(ctx(context));
    },
    hasInstalledDeviceGrant: (context) => hasInstalledDeviceGrant(ctx(context)),
    requestOfflineGrants: (context) => requestOfflineGrants(ctx(context)),
  };
}
