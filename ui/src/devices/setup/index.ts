// The workstation setup screen and the rules it is made of.
export { SetupScreen, type SetupScreenProps, type SetupServices } from "./SetupScreen";
export {
  newTestCode,
  parseBaud,
  parseTcpPort,
  printerTargetLabel,
  stepRangeValue,
  testLabelTemplate,
  type SetupTab,
} from "./model";
export { BarcodePreview } from "./BarcodePreview";
export { TouchRange } from "./SoundPanel";
