// A legacy key the server refused, across a restart of the application
// root: the real native side (enrolment file and database of a development
// host of its own) and the back-office test server, which knows no device
// for the key.
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { createStationDb } from "../../store/station-db";
import { configCommands } from "../../link/stationConfig";
import { createWindowModeController } from "../windowMode";
import { ApplicationRoot } from "./ApplicationRoot";
import type { RootDeps } from "./deps";
import { productionDeps } from "./productionDeps";

connectedDevhost();
let bo: Backoffice;
// Waits are for the event, bounded only by this generous limit.
const EVENT = { timeout: 15_000 };

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: { tenants: [{ id: "t-1", organizationName: "Org" }] }, pinIterations: 10_000 });
});
afterAll(async () => {
  await bo?.close();
});
afterEach(() => cleanup());

const deps = (): RootDeps => ({
  ...productionDeps(),
  windowMode: createWindowModeController({ logError: () => undefined }),
  defaultServerOrigin: bo.url,
  log: () => undefined,
});

describe("a legacy key the server refused", () => {
  it("is not asked about again after a restart: the station shows the refused screen at once", async () => {
    const fresh = await configCommands().readConfig();
    await configCommands().writeConfig({ machineId: fresh.machineId, apiKey: "key-nobody-knows", serverUrl: bo.url });
    const identityCalls = () => bo.control.requests({ method: "GET", path: "/station/identity" }).length;

    render(<ApplicationRoot deps={deps()} />);
    expect(await screen.findByText(t("legacyIdentity.rejected"), undefined, EVENT)).toBeInTheDocument();
    expect(identityCalls()).toBe(1);
    cleanup();

    render(<ApplicationRoot deps={deps()} />);
    expect(await screen.findByText(t("legacyIdentity.rejected"), undefined, EVENT)).toBeInTheDocument();
    act(() => void window.dispatchEvent(new Event("online")));
    expect(identityCalls()).toBe(1);
    expect((await configCommands().readConfig()).apiKey).toBe("key-nobody-knows");
    // The store names the refusal by a digest; the key itself is not written there.
    const rows = await createStationDb().all<{ key: string; value: string }>("SELECT key, value FROM station_meta WHERE key LIKE 'legacy_identity_refused:%'");
    expect(rows).toHaveLength(1);
    expect(JSON.stringify(rows)).not.toContain("key-nobody-knows");
  });
});
