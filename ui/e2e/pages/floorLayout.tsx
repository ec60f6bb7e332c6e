// A test page of the end-to-end tests, never part of the packed interface:
// floor screens as an operator meets them, chosen by the address
// (?screen=label, product-label, reason or pin), with stand-ins where they
// would talk to the station.
import { createRoot } from "react-dom/client";
import { TextsProvider } from "../../src/foundation/texts";
import "../../src/foundation/widgets";
import { LabelVerificationDialog } from "../../src/floor/boxes/dialogs/BoxDialogs";
import { ShiftCloseFlow } from "../../src/floor/close/ShiftCloseFlow";
import { ProductLabelVerification } from "../../src/floor/work/ProductLabelScreens";
import { initialProductLabelState, type ProductLabelPort, type ProductLabelWorkState } from "../../src/floor/work/productLabelPort";
import type { PrinterProfile } from "../../src/devices/hardware/printTarget";
import type { ProductLabelJobSummary } from "../../src/devices/productLabels";
import { LoginScreen } from "../../src/host/screens/login/LoginScreen";

const screen = new URLSearchParams(location.search).get("screen");
const noScans = { start: () => () => undefined };
const noRoster = { run: async () => undefined, all: async () => [] as never[] };
const box = { boxId: "box-7", sscc: "046012345600000127", itemCount: 12, closedAt: "2026-12-16T09:00:00.000Z" };

const labelPrinter: PrinterProfile = { id: "desk", name: "Принтер этикеток 1", target: { kind: "tcp", host: "127.0.0.1", port: 9100 }, language: "zpl", dpi: 203 };
const awaitedJob: ProductLabelJobSummary = {
  printer: labelPrinter,
  jobId: "job-1",
  shiftId: "shift-1",
  codeSuffix: "9WF84g",
  attemptId: "attempt-1",
  attemptNo: 1,
  language: "zpl",
  dpi: 203,
  status: "awaiting_verification",
  attemptState: "sent",
  verification: "required",
  verificationOutcome: "pending",
  ownershipConflict: false,
  acceptedAt: "2026-12-16T09:00:00.000Z",
  updatedAt: "2026-12-16T09:00:01.000Z",
};
const awaitedLabel: ProductLabelWorkState = {
  ...initialProductLabelState,
  ready: true,
  verification: "required",
  job: awaitedJob,
};
const nothing = async () => undefined;
// A label port that holds one printed label waiting for its scan-back.
const labelPort: ProductLabelPort = {
  isActive: () => true,
  accept: async () => ({ kind: "busy" }),
  phase: () => "ready",
  awaitingVerification: () => true,
  verify: async () => "match",
  canAccept: () => false,
  subscribe: () => () => undefined,
  close: nothing,
  open: nothing,
  getSnapshot: () => awaitedLabel,
  validationStatus: async () => ({ fetchedAt: null, pending: 0, conflicts: 0, processed: 0 }),
  retry: nothing,
  printers: () => [labelPrinter],
  list: async () => [awaitedJob],
  skip: async () => true,
  resumePrepared: nothing,
  changePreparedPrinter: nothing,
  reprint: nothing,
  setVerificationPaused: () => undefined,
};

function Page() {
  if (screen === "product-label") {
    return <ProductLabelVerification port={labelPort} onPause={() => undefined} onSetUpPrinter={() => undefined} />;
  }
  if (screen === "label") {
    return <LabelVerificationDialog notice={{ kind: "verify", box, problem: null, printFailure: null }} boxNumber={7} busy={false} onPrintAgain={() => undefined} onSkip={() => undefined} />;
  }
  if (screen === "reason") {
    return (
      <ShiftCloseFlow
        close={async () => {
          throw new Error("A close reason is required");
        }}
        onClosed={() => undefined}
        onDone={() => undefined}
      />
    );
  }
  return <LoginScreen exec={noRoster} source={noScans} online={false} onAuthed={() => undefined} />;
}

createRoot(document.getElementById("root")!).render(
  <TextsProvider>
    <Page />
  </TextsProvider>,
);
document.body.setAttribute("data-ready", "true");
