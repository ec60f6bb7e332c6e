export * from "./base64url";
export * from "./strictJson";
export * from "./schemas";
export * from "./verify";
export * from "./trustedTime";
export * from "./decisions";
export { OfflineGrantDeniedError, isOfflineGrantDenied } from "./offlineGrantDenied";
