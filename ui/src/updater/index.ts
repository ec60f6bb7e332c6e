export { createStationUpdaterPort, type StationUpdaterPort, type UpdateCandidateHandle } from "./port";
export { createStationUpdater, type StationUpdater, type StationUpdaterInputs, type StationUpdaterState } from "./controller";
export { useStationUpdater, type StationUpdaterHandle } from "./useStationUpdater";
export { UpdateCenterScreen, type UpdateCenterScreenProps } from "./UpdateCenterScreen";
