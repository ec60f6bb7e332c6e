export * from "./wire";
export * from "./measure";
export * from "./store";
export * from "./poll";
export * from "./boundary";
export * from "./evidenceRecovery";
