// The station's own floor screen: the floor with the station's shift close
// and product-label resume, over the station's database.
import type { ComponentType } from "react";
import type { StationDb } from "../../store/station-db";
import { createShiftClosePort } from "../close";
import { createFloorScreen } from "./FloorScreen";
import type { FloorProps } from "./floorProps";
import { stationProductLabelResume } from "./productLabelResume";

export function createStationFloorScreen(db: StationDb): ComponentType<FloorProps> {
  return createFloorScreen({ shiftClose: createShiftClosePort(db), productLabels: stationProductLabelResume(db) });
}
