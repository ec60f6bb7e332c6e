// Which catalogue text a task screen shows for an offline grant refusal or
// an admission that runs observed. Production and warehouse work have texts
// of their own.
import type { TaskAdmission } from "./engine";

export type GrantTextScope = "shifts" | "inventory";
export type GrantDenialKey = `${GrantTextScope}.offlineGrantClock` | `${GrantTextScope}.offlineGrantDenied`;
export type GrantNoticeKey = `${GrantTextScope}.offlineGrantObserve`;

/** The text of a refusal: the clock text when trusted time was missing, the permission text otherwise. */
export function offlineGrantDenialText(reason: string, scope: GrantTextScope = "shifts"): GrantDenialKey {
  return reason === "clock_untrusted" ? `${scope}.offlineGrantClock` : `${scope}.offlineGrantDenied`;
}

/** The notice to show beside the work after an admission: only when it runs observed. */
export function offlineGrantNoticeText(admission: TaskAdmission, scope: GrantTextScope = "shifts"): GrantNoticeKey | null {
  return admission.allow && admission.observe ? `${scope}.offlineGrantObserve` : null;
}
