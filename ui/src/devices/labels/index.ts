export * from "./template";
export * from "./fields";
export * from "./raster";
export * from "./symbols";
export * from "./render";
