export * from "./shiftClose";
export * from "./port";
export * from "./closeFlow";
export { ShiftCloseFlow, type ShiftCloseFlowProps } from "./ShiftCloseFlow";
export * from "./shiftCloseWithGrants";
