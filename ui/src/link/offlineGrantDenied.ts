// The denial error lives with the grant modules; this path stays for code
// written before it moved.
export { OfflineGrantDeniedError, isOfflineGrantDenied } from "./grants/offlineGrantDenied";
