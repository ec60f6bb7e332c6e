export * from "./recoveryRow";
export * from "./recoveryPhases";
export * from "./recoverySummary";
export { countLocalWork, hasForeignRecords } from "./localWork";
export * from "./credentialRecovery";
