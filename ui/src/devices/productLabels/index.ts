export * from "./contract";
export * from "./fold";
export * from "./acceptance";
export * from "./prepare";
export * from "./jobs";
export * from "./events";
export * from "./send";
export * from "./verify";
