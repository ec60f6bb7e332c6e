export * from "./records";
export * from "./scanWrite";
export * from "./journalReads";
export * from "./undo";
export * from "./processScan";
export * from "./scanAnswer";
export * from "./processedCount";
