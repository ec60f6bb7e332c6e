export * from "./records";
export * from "./reads";
export * from "./closes";
export * from "./printState";
export * from "./exceptionRows";
export * from "./printLabel";
export * from "./boxWork";
