// The scanner tab: the serial scanners with their ports and rates and the
// state of each connection, and the check that a scanner reads a code
// shown on the screen.
import { useTexts } from "../../foundation/texts";
import { Button, Input, SelectField } from "../../foundation/widgets";
import type { ScannerConnection } from "../hardware";
import { BarcodePreview } from "./BarcodePreview";
import { scannerPortOptions, scannerStatusText, type ScannerRow } from "./model";

export interface CheckResult {
  ok: boolean;
  received: string;
}

export interface ScannerPanelProps {
  rows: ScannerRow[];
  detected: string[];
  connections: ScannerConnection[];
  disabled: boolean;
  busy: boolean;
  testCode: string;
  check: CheckResult | null;
  onRowChange: (id: string, change: Partial<Pick<ScannerRow, "port" | "baud">>) => void;
  onAdd: () => void;
  onRemove: (id: string) => void;
  onConnect: () => void;
  onNewCode: () => void;
}

function StatusLine({ row, connections, port }: { row: ScannerRow; connections: ScannerConnection[]; port: string }) {
  const { t } = useTexts();
  const text = scannerStatusText(row, connections, t);
  if (text === null) return null;
  return (
    <p className="setup-scanner-status" role="status" aria-label={t("setup.scannerPortStatus", { port })}>
      {text}
    </p>
  );
}

export function Verdict({ check, ok, mismatch }: { check: CheckResult; ok: string; mismatch: string }) {
  return (
    <p className="setup-verdict" data-tone={check.ok ? "ok" : "error"}>
      <span aria-hidden="true">{check.ok ? "✓" : "✗"}</span> {check.ok ? ok : mismatch}
    </p>
  );
}

export function ScannerPanel(props: ScannerPanelProps) {
  const { t } = useTexts();
  const { rows, detected, connections, disabled, busy } = props;
  const [first, ...more] = rows;
  const controlsOff = disabled || busy;
  return (
    <div className="setup-split setup-split--scanners">
      <section className="setup-card setup-card--scanner-config" aria-labelledby="setup-connection-title">
        <h2 className="setup-card__title" id="setup-connection-title">
          {t("setup.connectionTitle")}
        </h2>
        {first && (
          <div className="setup-panel__fields">
            <SelectField
              native
              label={t("setup.port")}
              options={scannerPortOptions(first, detected, t)}
              value={first.port}
              disabled={controlsOff}
              onValueChange={(port) => props.onRowChange(first.id, { port })}
            />
            <Input
              label={t("setup.baud")}
              mono
              inputMode="numeric"
              value={first.baud}
              disabled={controlsOff}
              onChange={(event) => props.onRowChange(first.id, { baud: event.target.value })}
            />
            <StatusLine row={first} connections={connections} port={first.port} />
          </div>
        )}
        {more.map((row, index) => {
          const number = index + 2;
          return (
            <fieldset key={row.id} className="setup-scanner-row">
              <legend>{t("setup.scannerNumber", { number })}</legend>
              <SelectField
                native
                label={t("setup.scannerPortNumber", { number })}
                options={scannerPortOptions(row, detected, t)}
                value={row.port}
                disabled={controlsOff}
                onValueChange={(port) => props.onRowChange(row.id, { port })}
              />
              <Input
                label={t("setup.scannerBaudNumber", { number })}
                mono
                inputMode="numeric"
                value={row.baud}
                disabled={controlsOff}
                onChange={(event) => props.onRowChange(row.id, { baud: event.target.value })}
              />
              <StatusLine row={row} connections={connections} port={row.port} />
              <Button variant="destructive-outline" disabled={controlsOff} onClick={() => props.onRemove(row.id)}>
                {t("setup.removeScanner", { number })}
              </Button>
            </fieldset>
          );
        })}
        <Button variant="secondary" disabled={controlsOff} onClick={props.onAdd}>
          {t("setup.addScanner")}
        </Button>
        <p className="setup-card__hint">{t("setup.multipleScannersHint")}</p>
        <Button variant="primary" disabled={controlsOff || !rows.some((row) => row.port !== "")} onClick={props.onConnect}>
          {t("setup.openScanner")}
        </Button>
      </section>
      <section className="setup-card setup-card--check" aria-labelledby="setup-scanner-check-title">
        <h2 className="setup-card__title" id="setup-scanner-check-title">
          {t("setup.scannerCheckTitle")}
        </h2>
        <p className="setup-card__hint">{t("setup.scannerCheckHint")}</p>
        <BarcodePreview code={props.testCode} label={props.testCode} />
        <p className="setup-card__code">{props.testCode}</p>
        {props.check ? (
          <Verdict check={props.check} ok={t("setup.scannerCheckOk")} mismatch={t("setup.scannerCheckMismatch", { received: props.check.received })} />
        ) : (
          <p className="setup-card__waiting">{t("setup.scannerCheckWaiting")}</p>
        )}
        <Button variant="secondary" disabled={controlsOff} onClick={props.onNewCode}>
          {t("setup.newCode")}
        </Button>
      </section>
    </div>
  );
}
