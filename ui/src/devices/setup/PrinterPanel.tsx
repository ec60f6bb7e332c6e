// The printer tab: the list of the station's printers with the label
// destinations, and the editor of one printer with its print check.
import { useTexts } from "../../foundation/texts";
import { Button, Input, SelectField } from "../../foundation/widgets";
import type { UsbPrinter } from "../hardware";
import { printerPurposes, type PrinterPurpose, type PrinterRouting } from "../hardware/printTarget";
import { BarcodePreview } from "./BarcodePreview";
import { printerTargetLabel, type EditorFields, type PrinterKind } from "./model";
import { Verdict, type CheckResult } from "./ScannerPanel";

const PURPOSE_TEXT = {
  box: "setup.printPurpose.box",
  duplicate: "setup.printPurpose.duplicate",
  pallet: "setup.printPurpose.pallet",
} as const;

export interface PrinterRoutingPanelProps {
  routing: PrinterRouting;
  disabled: boolean;
  onAdd: () => void;
  onEdit: (id: string) => void;
  onAssign: (purpose: PrinterPurpose, id: string | null) => void;
}

export function PrinterRoutingPanel({ routing, disabled, onAdd, onEdit, onAssign }: PrinterRoutingPanelProps) {
  const { t } = useTexts();
  const purposesOf = (id: string) => printerPurposes.filter((p) => routing.assignments[p] === id).map((p) => t(PURPOSE_TEXT[p]));
  return (
    <div className="setup-printer-routing">
      <section className="setup-printer-list setup-card" aria-labelledby="setup-printer-list-title">
        <div className="setup-printer-list__header">
          <h2 className="setup-card__title" id="setup-printer-list-title">
            {t("setup.savedPrinters")} <span className="setup-printer-list__count">{routing.printers.length}</span>
          </h2>
          <Button variant="secondary" disabled={disabled} onClick={onAdd}>
            {t("setup.addPrinter")}
          </Button>
        </div>
        <div className="setup-printer-list__scroll">
          {routing.printers.length === 0 ? (
            <p className="setup-printer-list__empty">{t("setup.printersEmpty")}</p>
          ) : (
            <ul>
              {routing.printers.map((printer) => {
                const purposes = purposesOf(printer.id);
                return (
                  <li key={printer.id} className="setup-printer-row">
                    <div className="setup-printer-row__detail">
                      <strong>{printer.name}</strong>
                      <span className="setup-printer-row__connection">
                        {printerTargetLabel(printer)} · {printer.language.toUpperCase()} ·{" "}
                        {printer.dpi === null ? t("setup.printerResolutionUnknown") : `${printer.dpi} dpi`}
                      </span>
                      <span className="setup-printer-row__purposes">{purposes.length ? purposes.join(" · ") : t("setup.printerUnassigned")}</span>
                    </div>
                    <Button variant="secondary" disabled={disabled} aria-label={t("setup.editNamedPrinter", { name: printer.name })} onClick={() => onEdit(printer.id)}>
                      {t("setup.editPrinter")}
                    </Button>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      </section>
      <section className="setup-printer-assignments setup-card" aria-labelledby="setup-printer-assignments-title">
        <h2 className="setup-card__title" id="setup-printer-assignments-title">
          {t("setup.printerAssignments")}
        </h2>
        {printerPurposes.map((purpose) => (
          <SelectField
            key={purpose}
            native
            label={t(PURPOSE_TEXT[purpose])}
            disabled={disabled}
            value={routing.assignments[purpose] ?? ""}
            options={[{ value: "", label: t("setup.printerNotAssigned") }, ...routing.printers.map((p) => ({ value: p.id, label: p.name }))]}
            onValueChange={(value) => onAssign(purpose, value === "" ? null : value)}
          />
        ))}
      </section>
    </div>
  );
}

export interface PrinterEditorProps {
  fields: EditorFields;
  onChange: (change: Partial<EditorFields>) => void;
  installed: UsbPrinter[];
  printedCode: string | null;
  check: CheckResult | null;
  disabled: boolean;
  busy: boolean;
  onRefresh: () => void;
  onTestPrint: () => void;
}

const KINDS: ReadonlyArray<[PrinterKind, "setup.transportNone" | "setup.transportTcp" | "setup.transportSerial" | "setup.transportUsb"]> = [
  ["none", "setup.transportNone"],
  ["tcp", "setup.transportTcp"],
  ["serial", "setup.transportSerial"],
  ["usb", "setup.transportUsb"],
];

function usbOptions(fields: EditorFields, installed: UsbPrinter[], t: ReturnType<typeof useTexts>["t"]) {
  const options = [{ value: "", label: t("setup.usbNotFound"), disabled: true }];
  const chosen = fields.usbPrinter;
  if (chosen !== "" && !installed.some((p) => p.name === chosen)) options.push({ value: chosen, label: t("setup.usbMissingSaved", { name: chosen }), disabled: false });
  for (const p of installed) options.push({ value: p.name, label: `${p.name} · ${p.port}`, disabled: false });
  return options;
}

function canTestPrint(fields: EditorFields): boolean {
  switch (fields.kind) {
    case "none":
      return false;
    case "tcp":
      return fields.host.trim() !== "";
    case "serial":
      return fields.serialPort.trim() !== "";
    case "usb":
      return fields.usbPrinter.trim() !== "";
  }
}

export function PrinterEditor(props: PrinterEditorProps) {
  const { t } = useTexts();
  const { fields, onChange, installed, disabled, busy } = props;
  const off = disabled || busy;
  return (
    <div className="setup-split">
      <section className="setup-card setup-card--printer-config" aria-labelledby="setup-printer-config-title">
        <h2 className="setup-card__title" id="setup-printer-config-title">
          {t("setup.printerTransport")}
        </h2>
        <div className="setup-printer-identity">
          <Input label={t("setup.printerName")} maxLength={120} value={fields.name} disabled={off} onChange={(e) => onChange({ name: e.target.value })} />
          <SelectField
            native
            label={t("setup.printerResolution")}
            hint={t("setup.printerDpiHint")}
            disabled={off || fields.kind === "none"}
            value={fields.dpi === null ? "" : String(fields.dpi)}
            options={[
              { value: "", label: t("setup.printerResolutionUnknown") },
              { value: "203", label: "203 dpi" },
              { value: "300", label: "300 dpi" },
            ]}
            onValueChange={(value) => onChange({ dpi: value === "203" ? 203 : value === "300" ? 300 : null })}
          />
        </div>
        <fieldset className="setup-choice-group setup-choice-group--printer-transport">
          <legend>{t("setup.printerTransport")}</legend>
          <div className="setup-choice-group__options setup-choice-group__options--transport">
            {KINDS.map(([kind, text]) => (
              <label key={kind} className="setup-touch-choice">
                <input type="radio" name="setup-printer-kind" checked={fields.kind === kind} disabled={off} onChange={() => onChange({ kind })} />
                <span>{t(text)}</span>
              </label>
            ))}
          </div>
        </fieldset>
        <div className="setup-printer-connection setup-panel__fields">
          {fields.kind === "tcp" && (
            <>
              <Input label={t("setup.host")} value={fields.host} disabled={off} onChange={(e) => onChange({ host: e.target.value })} />
              <Input label={t("setup.printerTcpPort")} mono inputMode="numeric" value={fields.tcpPort} disabled={off} onChange={(e) => onChange({ tcpPort: e.target.value })} />
            </>
          )}
          {fields.kind === "serial" && (
            <>
              <Input label={t("setup.printerPort")} mono value={fields.serialPort} disabled={off} onChange={(e) => onChange({ serialPort: e.target.value })} />
              <Input label={t("setup.printerBaud")} mono inputMode="numeric" value={fields.serialBaud} disabled={off} onChange={(e) => onChange({ serialBaud: e.target.value })} />
            </>
          )}
          {fields.kind === "usb" && (
            <>
              <SelectField
                native
                label={t("setup.usbPrinterList")}
                disabled={off || (installed.length === 0 && fields.usbPrinter === "")}
                value={fields.usbPrinter}
                options={usbOptions(fields, installed, t)}
                onValueChange={(usbPrinter) => onChange({ usbPrinter })}
              />
              <Button variant="secondary" disabled={off} onClick={props.onRefresh}>
                {t("setup.usbRefresh")}
              </Button>
            </>
          )}
          {fields.kind === "none" && <p className="setup-panel__empty">{t("setup.noPrinterHint")}</p>}
        </div>
        <fieldset className="setup-choice-group setup-choice-group--printer-language">
          <legend>{t("setup.printerLanguage")}</legend>
          <div className="setup-choice-group__options setup-choice-group__options--compact">
            {(["zpl", "tspl"] as const).map((language) => (
              <label key={language} className="setup-touch-choice">
                <input type="radio" name="setup-printer-language" checked={fields.language === language} disabled={off} onChange={() => onChange({ language })} />
                <span>{t(language === "zpl" ? "setup.languageZpl" : "setup.languageTspl")}</span>
              </label>
            ))}
          </div>
        </fieldset>
      </section>
      <section className="setup-card setup-card--printer-check" aria-labelledby="setup-printer-check-title">
        <h2 className="setup-card__title" id="setup-printer-check-title">
          {t("setup.printerCheckTitle")}
        </h2>
        <p className="setup-printer-check__name">{fields.name}</p>
        <p className="setup-card__hint">{t("setup.printerCheckHint")}</p>
        <p className="setup-card__dpi-hint">{t("setup.printerDpiHint")}</p>
        <Button variant="primary" disabled={off || !canTestPrint(fields)} onClick={props.onTestPrint}>
          {t("setup.testPrint")}
        </Button>
        {props.printedCode !== null && (
          <div className="setup-label-preview">
            <p className="setup-label-preview__name">DORVANE · TEST</p>
            <BarcodePreview code={props.printedCode} label={props.printedCode} />
            <p className="setup-card__code">{props.printedCode}</p>
            {props.check ? (
              <Verdict check={props.check} ok={t("setup.printerCheckOk")} mismatch={t("setup.printerCheckMismatch", { received: props.check.received })} />
            ) : (
              <p className="setup-card__waiting">{t("setup.printerCheckAwait")}</p>
            )}
          </div>
        )}
      </section>
    </div>
  );
}
