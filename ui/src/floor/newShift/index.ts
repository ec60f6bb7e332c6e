export { NewShiftScreen } from "./NewShiftScreen";
export * from "./draft";
export * from "./server";
export { startNewShift, START_FAILED_LOG, type StartInputs, type StartOutcome, type StartResult, type StartFailureKey } from "./start";
