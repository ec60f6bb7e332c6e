export { ConflictsScreen, conflictTime, type ConflictsScreenProps } from "./ConflictsScreen";
