export { ApplicationRoot } from "./ApplicationRoot";
export type { RootDeps } from "./deps";
export { productionDeps } from "./productionDeps";
export * from "./slots";
export * from "./recoveryPort";
export * from "./servicePorts";
