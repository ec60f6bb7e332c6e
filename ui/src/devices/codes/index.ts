export * from "./domain-error";
export * from "./digest";
export * from "./gs1";
export * from "./marking-code";
export * from "./canonical-json";
export * from "./server-values";
export * from "./classify";
export * from "./bounded";
