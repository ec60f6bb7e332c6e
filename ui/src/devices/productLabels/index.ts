export * from "./contract";
export * from "./fold";
export * from "./acceptance";
export * from "./prepare";
