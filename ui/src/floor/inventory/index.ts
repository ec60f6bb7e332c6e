export * from "./errors";
export * from "./records";
export * from "./digests";
export * from "./protocol";
export * from "./sourceFacts";
export * from "./classify";
export * from "./checks";
