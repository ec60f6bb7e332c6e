// The lines a production work screen logs when a read or an action fails.
export const WORK_LOG = {
  countsFailed: "station: failed to read shift journal counts",
  recentFailed: "station: failed to read recent scan operations",
  latestFailed: "station: failed to read latest accepted scan",
  palletFailed: "station: failed to load the current pallet",
  boxFailed: "station: failed to load or open the current box",
  boxRefreshFailed: "station: failed to refresh the current box",
  boxTemplateFailed: "station: failed to parse the box label template spec",
  palletTemplateFailed: "station: failed to parse the pallet label template spec",
  palletCloseNotAdmitted: "station: manual pallet close was not admitted",
  boxActionFailed: "station: box exception action failed",
  palletActionFailed: "station: pallet exception action failed",
} as const;
