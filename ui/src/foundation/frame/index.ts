// The frame every station screen stands in (its heading, content and row of
// actions) and the footer bar the floor's screens share. Importing it brings
// in their style sheet.
import "./frame.css";

export { StationScreen, type StationScreenProps } from "./StationScreen";
export { FloorFooter, type FloorFooterProps } from "./FloorFooter";
