import "./shell.css";

export { StationRoot, type StationRootProps, type StationRootBarProps } from "./StationRoot";
export { StatusBar, type StatusBarProps } from "./StatusBar";
export { OperatorSwitchControl, type OperatorSwitchControlProps } from "./OperatorSwitchControl";
export type { UpdateIndicator } from "./StatusActions";
export * from "./statusValues";
