// The configuration bridge lives with the host; the server link keeps this
// path for its own modules.
export {
  clearCredential,
  configCommands,
  hasCredential,
  readStationConfig,
  recordFromNative,
  recordToNative,
  writeStationConfig,
  type ConfigCommands,
  type InvokeFn,
  type StationConfigRecord,
} from "../host/stationConfig";
