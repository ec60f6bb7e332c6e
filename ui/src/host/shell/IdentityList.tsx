// Station and line on the first row, operator and shift on the second.
// Collapsed, only the line and the shift stay.
import { Isolated, useTexts } from "../../foundation/texts";

export interface IdentityListProps {
  stationName: string;
  operatorName: string;
  lineName?: string | null;
  shiftLabel?: string | null;
  collapsed: boolean;
}

function Entry({ label, value, testId }: { label: string; value: string; testId: string }) {
  return (
    <div className="station-status-identity__entry">
      <dt>{label}</dt>
      <dd data-testid={testId}>
        <Isolated>{value}</Isolated>
      </dd>
    </div>
  );
}

export function IdentityList({ stationName, operatorName, lineName, shiftLabel, collapsed }: IdentityListProps) {
  const { t } = useTexts();
  return (
    <dl className="station-status-identity">
      <div className="station-status-identity__row">
        {collapsed ? null : <Entry label={t("shell.station")} value={stationName} testId="station-status" />}
        {lineName ? <Entry label={t("shell.line")} value={lineName} testId="line-status" /> : null}
      </div>
      <div className="station-status-identity__row">
        {collapsed ? null : <Entry label={t("shell.operator")} value={operatorName} testId="operator-status" />}
        {shiftLabel ? <Entry label={t("shell.shift")} value={shiftLabel} testId="shift-status" /> : null}
      </div>
    </dl>
  );
}
