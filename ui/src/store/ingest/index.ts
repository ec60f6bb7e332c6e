export * from "./readers";
export * from "./bundle";
export * from "./scope";
export * from "./steps";
export * from "./ingest";
export * from "./download";
