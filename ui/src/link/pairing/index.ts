export { PAIRING_ERRORS, pairingErrorFromBody, pairingErrorTextKey, type PairingError } from "./errors";
export { ownerFromConfig, parseStationOwner, sameStationOwner, stationOwnerKey, type StationOwner } from "./owner";
export { isServerUrl, parseProvisioning, type Provisioning } from "./provisioning";
export { PairingResponseSchema, parseRecoveryAnswer, type RecoveredProvisioning } from "./recoveryAnswer";
export {
  parseEvidenceRecoveryPurpose,
  parseReplacementFence,
  REPLACEMENT_RECORD_TEXT,
  ReplacementRecordError,
  type EvidenceRecoveryPurpose,
  type ReplacementFence,
} from "./replacementWire";
export {
  isPairingCode,
  MAX_PAIRING_ANSWER_BYTES,
  pairRecoveredStation,
  pairStation,
  type PairingOptions,
  type PairingOutcome,
} from "./pair";
export {
  configRecordFor,
  installProvisioning,
  PAIRING_DEVICE_MISMATCH,
  RECOVERY_IDENTITY_REQUIRED,
  type InstallOptions,
} from "./install";
export {
  deviceRecoverySteps,
  replacementSteps,
  type DeviceRecoverySteps,
  type RecoveryOwnerState,
  type RecoveryPhase,
  type ReplacementSteps,
} from "./recoverySteps";
