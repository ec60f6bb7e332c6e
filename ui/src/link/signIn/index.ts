export { dummyPinHash, verifyPinHash } from "./verifyPinHash";
export {
  isPersonnelNumber,
  isPin,
  NAME_SEARCH_LIMIT,
  normalizeLoginInput,
  normalizeOperatorName,
  searchOperatorsByName,
  type OperatorMatch,
} from "./loginInput";
export { verifyOperatorBadge, verifyOperatorPin } from "./verifyOperator";
export { rosterRefreshRetry, type RetryMessage, type RetryOptions, type RetryResult } from "./rosterRetry";
