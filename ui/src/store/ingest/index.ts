export * from "./readers";
export * from "./bundle";
export * from "./scope";
export * from "./ingest";
