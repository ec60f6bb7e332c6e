// The floor's part of the SSCC serials: the top-up loop that keeps the
// local pool (store/sscc) filled while a shift runs.
export {
  checkSsccTopUpAnswer,
  createSsccTopUp,
  INVALID_SSCC_ISSUER_PROBLEM,
  INVALID_SSCC_TOP_UP_RESPONSE,
  SSCC_TOP_UP_FIRST_RETRY_MS,
  SSCC_TOP_UP_MAX_RETRY_MS,
  SSCC_TOP_UP_OFFLINE_WAIT_MS,
  SSCC_TOP_UP_RECHECK_MS,
  SSCC_TOP_UP_THRESHOLD,
  type SsccIssuerProblem,
  type SsccTopUp,
  type SsccTopUpAnswer,
  type SsccTopUpOptions,
} from "./topUp";
