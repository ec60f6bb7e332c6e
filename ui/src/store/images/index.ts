export * from "./productImages";
