export * from "./scanQueue";
export * from "./workModel";
export * from "./productLabelPort";
export * from "./workSession";
export { ProductionWorkScreen, type ProductionWorkScreenProps } from "./ProductionWorkScreen";
export { createWorkScreen, type WorkScreenOptions } from "./WorkScreen";
