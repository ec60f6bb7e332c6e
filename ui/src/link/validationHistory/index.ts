export * from "./history";
export * from "./occurrences";
