// The pairing screen's state and its two ways to connect: a pairing code and
// the service connection. One submission at a time; each carries its own
// abort controller and number, and only the latest unaborted one may change
// what the screen shows.
import { useCallback, useEffect, useRef, useState } from "react";
import type { RunTransition } from "../../../link/configTransitions";
import {
  configRecordFor,
  installProvisioning,
  isPairingCode,
  isServerUrl,
  pairRecoveredStation,
  pairStation,
  RECOVERY_IDENTITY_REQUIRED,
  type PairingError,
  type StationOwner,
} from "../../../link/pairing";
import type { RosterDb } from "../../../store/roster";
import type { StationConfigRecord } from "../../../link/stationConfig";
import type { EnrollmentServices } from "./services";

export type EnrollmentStage = "waiting" | "redeeming" | "success" | "service";

export const SUCCESS_VIEW_MS = 900;
export const CODE_LENGTH = 8;

export interface ShownIdentity {
  organizationName?: string;
  lineName?: string;
}

export interface EnrollmentInputs {
  machineId: string;
  expectedDeviceId?: string;
  expectedOwner?: StationOwner;
  hasSealedWork: boolean;
  pairingServerUrl: string | null;
  exec: RosterDb;
  runTransition: RunTransition;
  services: EnrollmentServices;
  onEnrolled: (record: StationConfigRecord) => void;
}

export const digitsOnly = (text: string): string => text.replace(/[^0-9]/g, "").slice(0, CODE_LENGTH);

export function useEnrollment(inputs: EnrollmentInputs) {
  const initialError: PairingError | null = inputs.pairingServerUrl ? null : "setup_required";
  const [code, setCodeState] = useState("");
  const [stage, setStage] = useState<EnrollmentStage>("waiting");
  const [error, setError] = useState<PairingError | null>(initialError);
  const [serviceUrl, setServiceUrl] = useState(inputs.pairingServerUrl ?? "");
  const [serviceKey, setServiceKey] = useState("");
  const [serviceBusy, setServiceBusy] = useState(false);
  const [identity, setIdentity] = useState<ShownIdentity | null>(null);

  const latest = useRef(inputs);
  latest.current = inputs;
  const submission = useRef<{ id: number; controller: AbortController } | null>(null);
  const counter = useRef(0);
  const running = useRef(false);
  // The success view has nothing to act on; a scan then must not stop the
  // station from going on.
  const succeeded = useRef(false);
  const mounted = useRef(true);
  const timer = useRef<(() => void) | null>(null);

  const cancelTimer = () => {
    timer.current?.();
    timer.current = null;
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      submission.current?.controller.abort();
      cancelTimer();
    };
  }, []);

  const begin = () => {
    cancelTimer();
    submission.current?.controller.abort();
    const controller = new AbortController();
    const id = ++counter.current;
    submission.current = { id, controller };
    running.current = true;
    const live = () => mounted.current && submission.current?.id === id && !controller.signal.aborted;
    const end = () => {
      if (submission.current?.id === id) running.current = false;
    };
    return { signal: controller.signal, live, end };
  };

  const succeed = (shown: ShownIdentity, record: StationConfigRecord) => {
    succeeded.current = true;
    setIdentity(shown);
    setStage("success");
    timer.current = latest.current.services.later(SUCCESS_VIEW_MS, () => {
      timer.current = null;
      latest.current.onEnrolled(record);
    });
  };

  const fail = (next: PairingError) => {
    setError(next);
    setStage("waiting");
  };

  const submit = useCallback(async (submitted: string) => {
    const i = latest.current;
    if (running.current || !isPairingCode(submitted)) return;
    if (!i.pairingServerUrl) {
      cancelTimer();
      setError("setup_required");
      return;
    }
    const serverUrl = i.pairingServerUrl;
    const { signal, live, end } = begin();
    setStage("redeeming");
    setError(null);
    try {
      const recovery = i.services.recoverySteps;
      const row = await recovery.readRecoveryOwner(i.exec);
      if (!live()) return;
      if (row && (row.phase === "restoring" || row.phase === "sealing")) {
        // An interrupted restore is finished from the enrolment as it stands.
        const finished = await i.runTransition(async () => {
          const record = await i.services.readConfig();
          return { record, state: await recovery.ensureRecoveryRow(i.exec, record) };
        });
        if (!live()) return;
        if (finished.state?.phase === "active" && finished.state.owner) {
          succeed({ organizationName: finished.record.organizationName, lineName: finished.record.lineName }, finished.record);
          return;
        }
      }
      const owner = i.expectedOwner ?? row?.owner ?? undefined;
      if (row?.phase === "owner_unresolved" || (!owner && (i.expectedDeviceId !== undefined || i.hasSealedWork))) {
        fail("owner_unresolved");
        return;
      }
      const outcome = owner
        ? await pairRecoveredStation(serverUrl, submitted, owner, signal)
        : await pairStation(serverUrl, submitted, signal);
      if (!live()) return;
      if (!outcome.ok) {
        fail(outcome.error);
        return;
      }
      const p = outcome.provisioning;
      await i.runTransition(() =>
        installProvisioning(p, {
          machineId: i.machineId,
          expectedDeviceId: i.expectedDeviceId,
          expectedOwner: owner,
          exec: i.exec,
          writeConfig: i.services.writeConfig,
          onRosterPublished: i.services.onRosterPublished,
          recoverySteps: recovery,
          replacementSteps: i.services.replacementSteps,
        }),
      );
      if (!live()) return;
      succeed({ organizationName: p.organizationName, lineName: p.lineName }, configRecordFor(i.machineId, p));
    } catch {
      if (live()) fail("unavailable");
    } finally {
      end();
    }
  }, []);

  const serviceAllowed = inputs.expectedDeviceId === undefined && inputs.expectedOwner === undefined && !inputs.hasSealedWork;

  const connectService = useCallback(async (url: string, key: string) => {
    const i = latest.current;
    const allowed = i.expectedDeviceId === undefined && i.expectedOwner === undefined && !i.hasSealedWork;
    if (!allowed || running.current || url.trim() === "" || key.trim() === "") return;
    const { signal, live, end } = begin();
    setServiceBusy(true);
    setError(null);
    try {
      const row = await i.services.recoverySteps.readRecoveryOwner(i.exec);
      if (row && (row.owner !== null || row.phase !== "active")) throw new Error(RECOVERY_IDENTITY_REQUIRED);
      const serverUrl = url.trim();
      // The key only ever goes to a plain http(s) address without user info.
      if (!isServerUrl(serverUrl)) throw new Error("service URL is not a server address");
      const record: StationConfigRecord = { machineId: i.machineId, apiKey: key.trim(), serverUrl };
      await i.services.serviceClient(record).whoami(signal);
      if (!live()) return;
      await i.runTransition(() => i.services.writeConfig(record));
      if (!live()) return;
      succeed({}, record);
    } catch {
      if (live()) setError("service");
    } finally {
      if (live()) setServiceBusy(false);
      end();
    }
  }, []);

  const touch = () => cancelTimer();

  return {
    code,
    stage,
    error,
    identity,
    serviceUrl,
    serviceKey,
    serviceBusy,
    serviceAllowed,
    redeeming: stage === "redeeming",
    setCode: (next: string) => {
      touch();
      setCodeState(digitsOnly(next));
    },
    /** A scanned text of exactly eight digits replaces the code while nothing is submitted. */
    takeScan: (text: string) => {
      if (running.current || succeeded.current || !isPairingCode(text)) return;
      touch();
      setCodeState(text);
    },
    submit: () => void submit(code),
    clearCodeAndError: () => {
      touch();
      setCodeState("");
      setError(null);
    },
    clearError: () => {
      touch();
      setError(null);
    },
    openService: () => {
      if (running.current) return;
      touch();
      setError(null);
      setStage("service");
    },
    backToPairing: () => {
      if (running.current) return;
      touch();
      setStage("waiting");
      setError(latest.current.pairingServerUrl ? null : "setup_required");
    },
    setServiceUrl,
    setServiceKey,
    connectService: () => void connectService(serviceUrl, serviceKey),
  };
}

export type Enrollment = ReturnType<typeof useEnrollment>;
