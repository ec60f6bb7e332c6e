export {
  checkOperatorList,
  INVALID_OPERATOR_ROSTER,
  isWellFormedPinHash,
  rosterGeneration,
  ROSTER_ENTRY_LEFT_OUT_LOG,
  wellFormedOperators,
  type Operator,
  type RosterEntryWarning,
} from "./operators";
export {
  isOperatorActive,
  readOperatorRoster,
  readOperatorsMirror,
  replaceOperatorRoster,
  restoreSealedOperatorRoster,
  sealOperatorRoster,
  SEALED_ROSTER_KEY,
  SEALED_ROSTER_MISSING,
  SEALED_ROSTER_OWNER_MISMATCH,
  type OperatorRoster,
  type ReplaceRosterOptions,
  type RosterDb,
} from "./rosterStore";
export {
  MAX_PIN_HASH_ITERATIONS,
  MIN_PIN_HASH_ITERATIONS,
  parsePinHash,
  pinHashIterations,
  type PinHash,
} from "./pinHash";
