// A test page of the end-to-end tests, never part of the packed interface:
// the work screen's product band for one product, over the real database
// of the development host that serves it, and a way for the test to
// download a shift bundle as the floor does when it enters a shift.
import { createRoot } from "react-dom/client";
import { TextsProvider } from "../../src/foundation/texts";
import "../../src/foundation/widgets";
import { ProductBand } from "../../src/floor/cards";
import { createStationApiClient } from "../../src/link/api";
import { createCredentialGeneration } from "../../src/link/credentialGeneration";
import { awaitProductImageSyncs } from "../../src/store/images";
import { downloadShiftBundle } from "../../src/link/shiftBundle";
import { applyMigrations } from "../../src/store/migrations";
import { createStationDb } from "../../src/store/station-db";

const params = new URLSearchParams(location.search);
const apiKey = params.get("key") ?? "";
const db = createStationDb();
const client = createStationApiClient({ machineId: "e2e", apiKey, serverUrl: params.get("server") ?? "" });
const generation = createCredentialGeneration(apiKey);

await applyMigrations(db);
(window as unknown as { downloadBundle: (shiftId: string) => Promise<boolean> }).downloadBundle = async (shiftId) => {
  const ok = await downloadShiftBundle(client, db, shiftId, generation);
  await awaitProductImageSyncs();
  return ok;
};
createRoot(document.getElementById("root")!).render(
  <TextsProvider>
    <ProductBand
      productName={params.get("name")}
      counterpartyName={null}
      gtin={params.get("gtin")}
      db={db}
      productId={params.get("product")}
      total={{ scope: "terminal", total: 12, planned: 1200, planRatio: 0.01, terminal: null, othersAsOf: null }}
      locale="ru-RU"
    />
  </TextsProvider>,
);
document.body.setAttribute("data-ready", "true");
