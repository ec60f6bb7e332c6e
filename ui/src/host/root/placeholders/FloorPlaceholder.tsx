// Placeholder of the floor content (task selection and the work screens).
import { useTexts } from "../../../foundation/texts";
import { StationScreen } from "../../shell";
import type { FloorProps } from "../slots";

export function FloorPlaceholder(_props: FloorProps) {
  const { t } = useTexts();
  return <StationScreen className="task-selection" title={t("shell.tasks")} />;
}
