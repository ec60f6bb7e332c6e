// The workstation setup screen: scanners, printers and their label
// destinations, sound, and the checks that prove a scanner and a printer
// work. Nothing but the sound settings is stored before "Done"; "Connect
// scanner" applies the list to the native readers without storing it, and
// the caller applies the stored list again when the screen closes.
import "./setup.css";
import { useEffect, useRef, useState } from "react";
import { useTexts } from "../../foundation/texts";
import { Button, ModalDialog } from "../../foundation/widgets";
import { readHardwareConfig, writeHardwareConfig, type HardwareConfig, type HardwareConfigDb } from "../hardware/hardwareConfig";
import type { HardwareBridge, ScannerConnection, UsbPrinter } from "../hardware";
import { emptyPrinterRouting, type PrinterPurpose, type PrinterRouting, type PrintTarget } from "../hardware/printTarget";
import { labelPreviewSamples, rasterizeTextOnCanvas, renderLabel, type RasterizeText } from "../labels";
import { queuePrinterJob, resolvePrinterRouting } from "../printers";
import { playFeedbackTone, writeSoundSettings, type SoundSettings } from "../sound";
import type { SoundDb } from "../sound/sound";
import {
  applyProfile,
  boxPrinter,
  buildHardwareConfig,
  cryptoRandomBytes,
  DEFAULT_BAUD,
  failureText,
  FIRST_SCANNER_ID,
  newTestCode,
  removeProfile,
  resultLine,
  scannerRowsFrom,
  setupTabs,
  startEditing,
  testLabelTemplate,
  validateEditor,
  validateScannerRows,
  type EditorFields,
  type Notice,
  type PrinterEditing,
  type RandomBytes,
  type ScannerRow,
  type SetupTab,
} from "./model";
import { PrinterEditor, PrinterRoutingPanel } from "./PrinterPanel";
import { ScannerPanel, type CheckResult } from "./ScannerPanel";
import { SetupTabs } from "./SetupTabs";
import { SoundPanel } from "./SoundPanel";

/** What the screen does to the world besides the bridge and the database; tests replace them. */
export interface SetupServices {
  playTone: (settings: SoundSettings) => void;
  rasterizeText: RasterizeText;
  queueJob: <T>(target: PrintTarget, job: () => Promise<T>) => Promise<T>;
  randomBytes: RandomBytes;
  newId: () => string;
}

const defaultServices: SetupServices = {
  playTone: (settings) => playFeedbackTone("ok", settings),
  rasterizeText: rasterizeTextOnCanvas,
  queueJob: queuePrinterJob,
  randomBytes: cryptoRandomBytes,
  newId: () => crypto.randomUUID(),
};

export interface SetupScreenProps {
  hardwareBridge: HardwareBridge;
  db: HardwareConfigDb & SoundDb;
  sound: SoundSettings;
  onSoundChange: (sound: SoundSettings) => void;
  onHardwareChange: (config: HardwareConfig) => void;
  /** Removes the station's credentials; absent when this station may not re-pair from here. */
  resetCredential?: () => Promise<void>;
  /** Why re-pairing is not offered, shown in the result line. */
  repairBlockedText?: string;
  onDone: () => void;
  initialTab?: SetupTab;
  services?: Partial<SetupServices>;
}

export function SetupScreen(props: SetupScreenProps) {
  const { t } = useTexts();
  const services = { ...defaultServices, ...props.services };
  const { hardwareBridge: bridge, db } = props;

  const [tab, setTab] = useState<SetupTab>(props.initialTab ?? "scanner");
  const [detected, setDetected] = useState<string[]>([]);
  const [rows, setRows] = useState<ScannerRow[]>([{ id: FIRST_SCANNER_ID, port: "", storedPort: "", baud: String(DEFAULT_BAUD) }]);
  const [connections, setConnections] = useState<ScannerConnection[]>([]);
  const [testCode, setTestCode] = useState(() => newTestCode(services.randomBytes));
  const [scannerCheck, setScannerCheck] = useState<CheckResult | null>(null);
  const [routing, setRouting] = useState<PrinterRouting>(emptyPrinterRouting);
  const [editing, setEditing] = useState<PrinterEditing | null>(null);
  const [installed, setInstalled] = useState<UsbPrinter[]>([]);
  const [printedCode, setPrintedCode] = useState<string | null>(null);
  const [printCheck, setPrintCheck] = useState<CheckResult | null>(null);
  const [verify, setVerify] = useState(false);
  const [sound, setSound] = useState<SoundSettings>(props.sound);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [busy, setBusy] = useState(false);
  const [loading, setLoading] = useState(true);
  const [confirmReset, setConfirmReset] = useState(false);
  const [confirmRemove, setConfirmRemove] = useState(false);

  const fail = (e: unknown) => setError(failureText(e, t("setup.failed")));

  // The scan listener is made once; it reads the moment's tab and codes here.
  const scanState = useRef({ tab, printedCode, testCode });
  scanState.current = { tab, printedCode, testCode };

  useEffect(() => {
    let live = true;
    const failed = (e: unknown) => {
      if (live) setError(failureText(e, t("setup.failed")));
    };
    bridge.listScannerPorts().then((ports) => live && setDetected(ports), failed);
    bridge.listUsbPrinters().then((printers) => live && setInstalled(printers), failed);
    readHardwareConfig(db)
      .then((config) => {
        if (!live) return;
        setRows(scannerRowsFrom(config, services.newId));
        setRouting(resolvePrinterRouting(config));
        setVerify(config.verifyPrintedLabel);
      }, failed)
      .finally(() => live && setLoading(false));
    const unlisteners: Array<Promise<() => void>> = [
      bridge.onScan((line) => {
        if (!live) return;
        const now = scanState.current;
        if (now.tab === "printer" && now.printedCode !== null) setPrintCheck({ ok: line === now.printedCode, received: line });
        else setScannerCheck({ ok: line === now.testCode, received: line });
      }),
      bridge.onScannerConnections((list) => live && setConnections(list)),
    ];
    for (const u of unlisteners) u.catch(failed);
    return () => {
      live = false;
      for (const u of unlisteners) void u.then((unlisten) => unlisten(), () => undefined);
    };
    // One subscription for the life of the screen.
  }, []);

  const soundOff = sound.muted || sound.volume <= 0;
  const canReset = props.resetCredential !== undefined;

  const selectTab = (next: SetupTab) => {
    if (busy) return false;
    setTab(next);
    return true;
  };

  // ---- scanners ----
  const changeRow = (id: string, change: Partial<Pick<ScannerRow, "port" | "baud">>) =>
    setRows((current) => current.map((row) => (row.id === id ? { ...row, ...change } : row)));
  const addRow = () => setRows((current) => [...current, { id: services.newId(), port: "", storedPort: "", baud: String(DEFAULT_BAUD) }]);
  const removeRow = (id: string) => setRows((current) => current.filter((row) => row.id !== id));

  const connectScanners = async () => {
    const list = validateScannerRows(rows, t);
    if (!list.ok) return setError(list.error);
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      await bridge.configureScanners(list.value);
      setNotice({ tab: "scanner", text: t("setup.scannerConnected") });
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const newCode = () => {
    setTestCode(newTestCode(services.randomBytes));
    setScannerCheck(null);
  };

  // ---- printers ----
  const beginEditing = (id: string | null) => {
    const profile = id === null ? null : (routing.printers.find((p) => p.id === id) ?? null);
    setEditing(startEditing(profile, routing, services.newId, t));
    setPrintedCode(null);
    setPrintCheck(null);
    setNotice(null);
    setError(null);
  };
  const endEditing = () => {
    setEditing(null);
    setPrintedCode(null);
    setPrintCheck(null);
    setNotice(null);
    setError(null);
  };
  const changeEditor = (change: Partial<EditorFields>) => setEditing((current) => (current ? { ...current, fields: { ...current.fields, ...change } } : current));

  const savePrinter = () => {
    const checked = validateEditor(editing, routing, t);
    if (!checked.ok) return setError(checked.error);
    if (checked.value === null) return setError(t("setup.printerFieldRequired"));
    setRouting(applyProfile(routing, checked.value));
    endEditing();
  };

  const removePrinter = () => {
    if (editing) setRouting(removeProfile(routing, editing.id));
    setConfirmRemove(false);
    endEditing();
  };

  const assign = (purpose: PrinterPurpose, id: string | null) =>
    setRouting((current) => ({ ...current, assignments: { ...current.assignments, [purpose]: id } }));

  const refreshPrinters = async () => {
    setBusy(true);
    setError(null);
    try {
      setInstalled(await bridge.listUsbPrinters());
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const testPrint = async () => {
    const checked = validateEditor(editing, routing, t);
    if (!checked.ok) return setError(checked.error);
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      const profile = checked.value;
      if (profile === null) return setError(t("setup.failed"));
      const code = newTestCode(services.randomBytes);
      const bytes = await renderLabel(testLabelTemplate(code, profile.language), labelPreviewSamples, profile.language, services.rasterizeText, {
        dpi: profile.dpi,
      });
      await services.queueJob(profile.target, () => bridge.print(profile.target, bytes));
      setPrintedCode(code);
      setPrintCheck(null);
      setNotice({ tab: "printer", text: t("setup.testPrintSentTo", { name: profile.name }) });
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  // ---- sound ----
  const changeSound = async (next: SoundSettings) => {
    setSound(next);
    setNotice((current) => (current?.tab === "sound" ? null : current));
    props.onSoundChange(next);
    try {
      await writeSoundSettings(db, next);
    } catch (e) {
      fail(e);
    }
  };
  const testSound = () => {
    if (soundOff) return;
    setError(null);
    services.playTone(sound);
    setNotice({ tab: "sound", text: t("setup.soundTestRequested") });
  };

  // ---- done and reset ----
  const done = async () => {
    const list = validateScannerRows(rows, t);
    if (!list.ok) return setError(list.error);
    let working = routing;
    if (editing) {
      const checked = validateEditor(editing, routing, t);
      if (!checked.ok) return setError(checked.error);
      if (checked.value !== null) working = applyProfile(routing, checked.value);
    }
    const config = buildHardwareConfig(list.value, working, verify);
    setBusy(true);
    setError(null);
    try {
      await writeHardwareConfig(db, config);
    } catch (e) {
      fail(e);
      setBusy(false);
      return;
    }
    setBusy(false);
    props.onHardwareChange(config);
    props.onDone();
  };

  const reset = async () => {
    if (!props.resetCredential || busy) return;
    setConfirmReset(false);
    setBusy(true);
    setError(null);
    try {
      await props.resetCredential();
    } catch (e) {
      setError(failureText(e, t("setup.resetCredentialFailed")));
    } finally {
      setBusy(false);
    }
  };

  const next = () => {
    const at = setupTabs.indexOf(tab);
    if (at < setupTabs.length - 1) selectTab(setupTabs[at + 1]!);
  };

  const line = resultLine({ error, loading, notice, tab, editing: editing !== null, soundOff, blockedText: props.repairBlockedText, canReset }, t);
  const listView = tab === "printer" && editing === null;
  const hasBox = boxPrinter(routing) !== null;

  let panel;
  if (tab === "scanner") {
    panel = (
      <ScannerPanel
        rows={rows}
        detected={detected}
        connections={connections}
        disabled={loading}
        busy={busy}
        testCode={testCode}
        check={scannerCheck}
        onRowChange={changeRow}
        onAdd={addRow}
        onRemove={removeRow}
        onConnect={() => void connectScanners()}
        onNewCode={newCode}
      />
    );
  } else if (tab === "printer") {
    panel = editing ? (
      <PrinterEditor
        fields={editing.fields}
        onChange={changeEditor}
        installed={installed}
        printedCode={printedCode}
        check={printCheck}
        disabled={loading}
        busy={busy}
        onRefresh={() => void refreshPrinters()}
        onTestPrint={() => void testPrint()}
      />
    ) : (
      <PrinterRoutingPanel routing={routing} disabled={loading || busy} onAdd={() => beginEditing(null)} onEdit={beginEditing} onAssign={assign} />
    );
  } else {
    panel = <SoundPanel sound={sound} disabled={loading || busy} onChange={(s) => void changeSound(s)} onTest={testSound} />;
  }

  const saved = editing !== null && routing.printers.some((p) => p.id === editing.id);
  const savedName = (editing && routing.printers.find((p) => p.id === editing.id)?.name) ?? editing?.fields.name ?? "";

  return (
    <main className="workstation-setup" aria-labelledby="workstation-setup-title" data-screen="setup">
      <header className="workstation-setup__header">
        <h1 id="workstation-setup-title">{t("setup.title")}</h1>
      </header>
      <SetupTabs tab={tab} onSelect={selectTab}>
        {panel}
      </SetupTabs>
      <div className={listView ? "workstation-setup__feedback workstation-setup__feedback--printers" : "workstation-setup__feedback"}>
        {listView && (
          <label className="setup-printer-verification setup-touch-choice setup-touch-choice--checkbox">
            <input type="checkbox" checked={hasBox && verify} disabled={!hasBox || loading || busy} onChange={(e) => setVerify(e.target.checked)} />
            <span>{t("setup.verifyPrintedLabel")}</span>
          </label>
        )}
        <p
          className={line.error ? "workstation-setup__result workstation-setup__result--error" : "workstation-setup__result"}
          role={line.error ? "alert" : "status"}
        >
          {line.text}
        </p>
      </div>
      <footer className="workstation-setup__footer">
        {editing ? (
          <Button variant="secondary" size="floor" disabled={busy} onClick={endEditing}>
            {t("setup.cancel")}
          </Button>
        ) : (
          <Button variant="secondary" size="floor" disabled={busy} onClick={props.onDone}>
            {t("setup.back")}
          </Button>
        )}
        {canReset && !editing && (
          <Button variant="destructive-outline" size="floor" disabled={busy || loading} onClick={() => setConfirmReset(true)}>
            {t("setup.repairAction")}
          </Button>
        )}
        <span className="workstation-setup__footer-spacer" />
        {editing ? (
          <>
            {saved && (
              <Button variant="destructive-outline" size="floor" disabled={busy} onClick={() => setConfirmRemove(true)}>
                {t("setup.removePrinter")}
              </Button>
            )}
            <Button variant="secondary" size="floor" disabled={busy || loading} onClick={savePrinter}>
              {t("setup.savePrinter")}
            </Button>
          </>
        ) : (
          tab !== "sound" && (
            <Button variant="secondary" size="floor" disabled={busy} onClick={next}>
              {t("setup.next")}
            </Button>
          )
        )}
        <Button variant="primary" size="floor" disabled={busy || loading} onClick={() => void done()}>
          {t("setup.done")}
        </Button>
      </footer>
      <ModalDialog
        open={confirmReset}
        title={t("setup.resetCredentialConfirmTitle")}
        onClose={() => setConfirmReset(false)}
        backLabel={t("setup.cancel")}
        backPlacement="footer"
        footer={
          <Button variant="destructive" size="floor" disabled={busy} onClick={() => void reset()}>
            {t("setup.resetCredentialConfirmAction")}
          </Button>
        }
      >
        <p className="workstation-setup__reset-confirmation">{t("setup.resetCredentialConfirmDetail")}</p>
      </ModalDialog>
      <ModalDialog
        open={confirmRemove}
        title={t("setup.removePrinterTitle")}
        onClose={() => setConfirmRemove(false)}
        backLabel={t("setup.cancel")}
        backPlacement="footer"
        footer={
          <Button variant="destructive" size="floor" onClick={removePrinter}>
            {t("setup.removePrinter")}
          </Button>
        }
      >
        <p>{t("setup.removePrinterDetail", { name: savedName })}</p>
      </ModalDialog>
    </main>
  );
}
