// The update centre: the installed and the offered version, how old the
// offer is and where it came from, a check by hand, and the download and
// install after a confirmation. It drives the update controller and holds
// only its confirmation panel and the installed version it read.
import "./updateCenter.css";
import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { updateErrorKeys, updateFallbackReasonKeys, updatePhaseKeys, updateSeverityKeys } from "../foundation/texts/codeKeys";
import { useTexts } from "../foundation/texts";
import { Banner, Button, Card, PhaseTag } from "../foundation/widgets";
import { FloorFooter, StationScreen } from "../foundation/frame";
import type { StationUpdaterHandle } from "./useStationUpdater";

export interface UpdateCenterScreenProps {
  controller: StationUpdaterHandle;
  activeShift: boolean;
  pendingOutbox: number;
  onBack: () => void;
  readInstalledVersion?: () => Promise<string>;
}

const readAppVersion = async () => String(await invoke("plugin:app|version"));

type Installed = { kind: "reading" } | { kind: "known"; version: string } | { kind: "unavailable" };

export function UpdateCenterScreen({ controller, activeShift, pendingOutbox, onBack, readInstalledVersion = readAppVersion }: UpdateCenterScreenProps) {
  const { t } = useTexts();
  const [confirming, setConfirming] = useState(false);
  const [installed, setInstalled] = useState<Installed>({ kind: "reading" });
  useEffect(() => {
    let live = true;
    readInstalledVersion().then(
      (version) => live && setInstalled({ kind: "known", version }),
      () => live && setInstalled({ kind: "unavailable" }),
    );
    return () => {
      live = false;
    };
  }, [readInstalledVersion]);

  // Leaving the screen, in any way, abandons what the controller is doing.
  const cancel = useRef(controller.cancel);
  cancel.current = controller.cancel;
  useEffect(() => () => void cancel.current(), []);

  const available = controller.persisted?.available ?? null;
  const busy = controller.phase !== "idle";
  const downloadDisabled = activeShift || busy || available === null;

  const back = () => {
    void controller.cancel();
    onBack();
  };

  return (
    <StationScreen
      className="station-update-center-screen"
      title={t("updates.title")}
      headerExtra={
        <p className="station-update-center__status" role="status" aria-live="polite">
          {busy ? t(updatePhaseKeys[controller.phase]) : t("updates.manualOnly")}
        </p>
      }
      actions={
        <FloorFooter label={t("updates.actions")}>
          <Button variant="secondary" size="floor" onClick={back}>
            {t("updates.back")}
          </Button>
          <Button variant="secondary" size="floor" disabled={busy} onClick={() => void controller.checkNow()}>
            {t("updates.check")}
          </Button>
          <Button size="floor" disabled={downloadDisabled} onClick={() => setConfirming(true)}>
            {t("updates.downloadInstall")}
          </Button>
        </FloorFooter>
      }
    >
      <div className="station-update-center" data-update-severity={controller.severity}>
        <Card>
          <dl className="station-update-center__versions">
            <dt>{t("updates.installed")}</dt>
            <dd data-testid="installed-version">
              {installed.kind === "reading" ? t("updates.versionLoading") : installed.kind === "known" ? installed.version : t("updates.versionUnavailable")}
            </dd>
            {available ? (
              <>
                <dt>{t("updates.available")}</dt>
                <dd data-testid="available-version">{available.version}</dd>
              </>
            ) : null}
          </dl>
          <p className="station-update-center__age">{available ? t(updateSeverityKeys[controller.severity]) : t("updates.current")}</p>
        </Card>
        {available && controller.origin ? <SourceSection controller={controller} /> : null}
        {activeShift ? <Banner tone="warn">{t("updates.activeShift")}</Banner> : null}
        {pendingOutbox > 0 ? <Banner tone="info">{t("updates.pending", { count: pendingOutbox })}</Banner> : null}
        {controller.error ? <Banner tone="error">{t(updateErrorKeys[controller.error])}</Banner> : null}
        {controller.phase === "downloading" ? (
          controller.totalBytes === null ? (
            <progress className="station-update-center__progress" aria-label={t("updates.progress")} />
          ) : (
            <progress
              className="station-update-center__progress"
              aria-label={t("updates.progress")}
              max={controller.totalBytes}
              value={controller.downloadedBytes}
            />
          )
        ) : null}
        {confirming && available ? (
          <Card className="station-update-center__confirm" role="group" aria-labelledby="station-update-confirm-title">
            <h2 id="station-update-confirm-title">{t("updates.confirmTitle")}</h2>
            <p>{t("updates.confirmBody", { version: available.version })}</p>
            <div className="station-update-center__confirm-actions">
              <Button variant="secondary" size="floor" onClick={() => setConfirming(false)}>
                {t("updates.cancel")}
              </Button>
              <Button
                size="floor"
                onClick={() => {
                  setConfirming(false);
                  // A failure shows through the controller's error.
                  void controller.install().catch(() => undefined);
                }}
              >
                {t("updates.confirm")}
              </Button>
            </div>
          </Card>
        ) : null}
      </div>
    </StationScreen>
  );
}

function SourceSection({ controller }: { controller: StationUpdaterHandle }) {
  const { t } = useTexts();
  const reason = controller.fallbackReason;
  const label =
    controller.origin === "yandex" ? t("updates.source.primary") : reason === null ? t("updates.source.legacyPrimary") : t("updates.source.backup");
  return (
    <section className="station-update-center__source" aria-live="polite" aria-label={t("updates.source.label")}>
      <PhaseTag className="station-update-center__source-chip" phase={reason === null ? "active" : "planned"} label={label} size="floor" />
      {reason !== null ? <p>{t(updateFallbackReasonKeys[reason])}</p> : null}
      {controller.packageFallbackReason !== null ? <p>{t("updates.source.packageFallback")}</p> : null}
    </section>
  );
}
