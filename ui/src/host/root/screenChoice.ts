// Which screen stands in the window, first match wins: a fatal or
// owner-unresolved state, the boot text, the legacy identity screens, the
// credential recovery, and then pairing, sign-in or the floor.
import { hasCredential, type StationConfigRecord } from "../../link/stationConfig";
import type { LegacyIdentityState } from "../../link/legacyIdentity";
import type { RecoveryPhase } from "./recoveryPort";

export type { LegacyIdentityState };

export type FatalReason = "database" | "recovery";
export type CredentialRecoveryPhase = "sealing" | "ready" | "failed";

export interface ScreenInputs {
  fatal: FatalReason | null;
  recoveryPhase: RecoveryPhase | null;
  record: StationConfigRecord | null;
  legacyIdentityOrigin: string | null;
  legacyIdentity: LegacyIdentityState | null;
  credentialRecovery: CredentialRecoveryPhase | null;
  setupOpen: boolean;
  signedIn: boolean;
}

export type Screen =
  | { kind: "fatal"; reason: FatalReason | "owner_unresolved" }
  | { kind: "booting" }
  | { kind: "legacy"; view: "missing-origin" | LegacyIdentityState }
  | { kind: "credential-recovery"; phase: CredentialRecoveryPhase }
  | { kind: "setup" }
  | { kind: "pairing" }
  | { kind: "login" }
  | { kind: "floor" };

export const isLegacyEnrolment = (record: StationConfigRecord): boolean => Boolean(record.apiKey) && !record.deviceId;

export function chooseScreen(s: ScreenInputs): Screen {
  if (s.fatal) return { kind: "fatal", reason: s.fatal };
  if (s.recoveryPhase === "owner_unresolved") return { kind: "fatal", reason: "owner_unresolved" };
  if (!s.record) return { kind: "booting" };
  const legacy = isLegacyEnrolment(s.record);
  if (legacy && !s.legacyIdentityOrigin) return { kind: "legacy", view: "missing-origin" };
  if (s.credentialRecovery) return { kind: "credential-recovery", phase: s.credentialRecovery };
  if (s.legacyIdentity === "rejected") return { kind: "legacy", view: "rejected" };
  if (legacy) return { kind: "legacy", view: s.legacyIdentity === "degraded" ? "degraded" : "resolving" };
  if (!hasCredential(s.record)) return s.setupOpen ? { kind: "setup" } : { kind: "pairing" };
  return s.signedIn ? { kind: "floor" } : { kind: "login" };
}
