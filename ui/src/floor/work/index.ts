export * from "./scanQueue";
export * from "./workModel";
export * from "./productLabelPort";
export * from "./workLog";
export * from "./workSnapshot";
export * from "./workSessionApi";
export * from "./workSession";
export { ProductionWorkScreen, type ProductionWorkScreenProps } from "./ProductionWorkScreen";
export { createWorkScreen, type WorkScreenOptions } from "./WorkScreen";
