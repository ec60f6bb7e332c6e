export {
  checkOperatorList,
  INVALID_OPERATOR_ROSTER,
  isWellFormedPinHash,
  rosterGeneration,
  type Operator,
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
