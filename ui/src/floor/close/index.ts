export * from "./shiftClose";
export * from "./port";
