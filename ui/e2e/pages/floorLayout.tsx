// A test page of the end-to-end tests, never part of the packed interface:
// three floor screens as an operator meets them, chosen by the address
// (?screen=label, reason or pin), with stand-ins where they would talk to
// the station.
import { createRoot } from "react-dom/client";
import { TextsProvider } from "../../src/foundation/texts";
import "../../src/foundation/widgets";
import { LabelVerificationDialog } from "../../src/floor/boxes/dialogs/BoxDialogs";
import { ShiftCloseFlow } from "../../src/floor/close/ShiftCloseFlow";
import { LoginScreen } from "../../src/host/screens/login/LoginScreen";

const screen = new URLSearchParams(location.search).get("screen");
const noScans = { start: () => () => undefined };
const noRoster = { run: async () => undefined, all: async () => [] as never[] };
const box = { boxId: "box-7", sscc: "046012345600000127", itemCount: 12, closedAt: "2026-12-16T09:00:00.000Z" };

function Page() {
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
