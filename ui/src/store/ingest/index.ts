export * from "./readers";
