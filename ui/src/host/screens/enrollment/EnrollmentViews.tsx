// The pairing screen's views; exactly one shows at a time.
import { Fragment } from "react";
import { Isolated, useTexts } from "../../../foundation/texts";
import { Banner, Button, Input, Spinner } from "../../../foundation/widgets";
import { pairingErrorTextKey, type PairingError, type StationOwner } from "../../../link/pairing";
import type { RecoverySummary } from "../../root/recoveryPort";
import { CodeEntry } from "./CodeEntry";
import { SealedWorkSummary } from "./SealedWorkSummary";
import type { Enrollment } from "./useEnrollment";

const NEW_CODE_ERRORS: readonly PairingError[] = ["invalid", "expired", "locked"];

export function SuccessView({ e, sealedWork }: { e: Enrollment; sealedWork?: RecoverySummary }) {
  const { t } = useTexts();
  const names = [e.identity?.organizationName, e.identity?.lineName].filter((p): p is string => !!p);
  return (
    <section className="enrollment-screen__view enrollment-screen__view--success" data-view="success">
      {sealedWork && <Banner tone="info">{t("enroll.restoredPending", { count: sealedWork.total })}</Banner>}
      <h1 className="enrollment-screen__title" role="status">
        {t("enroll.success")}
        {names.map((name, i) => (
          <Fragment key={i}>
            {" — "}
            <Isolated>{name}</Isolated>
          </Fragment>
        ))}
      </h1>
    </section>
  );
}

export function RedeemingView() {
  const { t } = useTexts();
  return (
    <section className="enrollment-screen__view" data-view="redeeming">
      <h1 className="enrollment-screen__title">{t("enroll.title")}</h1>
      <p className="enrollment-screen__detail" aria-live="polite">
        <Spinner /> {t("enroll.redeemingDetail")}
      </p>
    </section>
  );
}

export function ServiceView({ e }: { e: Enrollment }) {
  const { t } = useTexts();
  const filled = e.serviceUrl.trim() !== "" && e.serviceKey.trim() !== "";
  return (
    <section className="enrollment-screen__view" data-view="service">
      <div className="enrollment-screen__eyebrow">{t("enroll.serviceMode")}</div>
      <h1 className="enrollment-screen__title">{t("enroll.serviceTitle")}</h1>
      <Banner tone="warn">{t("enroll.serviceWarning")}</Banner>
      {e.error && <Banner tone="error">{t(pairingErrorTextKey(e.error))}</Banner>}
      <form
        className="enrollment-screen__service-form"
        onSubmit={(event) => {
          event.preventDefault();
          e.connectService();
        }}
      >
        <Input label={t("enroll.serverUrl")} value={e.serviceUrl} onChange={(ev) => e.setServiceUrl(ev.target.value)} disabled={e.serviceBusy} />
        <Input label={t("enroll.apiKey")} type="password" value={e.serviceKey} onChange={(ev) => e.setServiceKey(ev.target.value)} disabled={e.serviceBusy} />
        <div className="enrollment-screen__actions">
          <Button type="submit" disabled={!filled || e.serviceBusy} loading={e.serviceBusy}>
            {t("enroll.serviceConnect")}
          </Button>
          <Button type="button" variant="secondary" disabled={e.serviceBusy} onClick={e.backToPairing}>
            {t("enroll.backToPairing")}
          </Button>
        </div>
      </form>
    </section>
  );
}

export function AttentionView({ e, error }: { e: Enrollment; error: PairingError }) {
  const { t } = useTexts();
  const newCode = NEW_CODE_ERRORS.includes(error);
  return (
    <section className="enrollment-screen__view" data-view="attention" data-error={error}>
      <h1 className="enrollment-screen__title">{t("enroll.recoveryTitle")}</h1>
      <Banner tone="error">{t(pairingErrorTextKey(error))}</Banner>
      {newCode && <p className="enrollment-screen__detail">{t("enroll.cabinetRecovery")}</p>}
      <div className="enrollment-screen__actions">
        {newCode ? (
          <Button size="floor" onClick={e.clearCodeAndError}>
            {t("enroll.enterNewCode")}
          </Button>
        ) : (
          <>
            {error === "unavailable" && (
              <Button size="floor" onClick={e.submit}>
                {t("enroll.retry")}
              </Button>
            )}
            <Button size="floor" variant="secondary" onClick={e.clearError}>
              {t("enroll.returnToPairing")}
            </Button>
          </>
        )}
      </div>
    </section>
  );
}

export interface PairingViewProps {
  e: Enrollment;
  expectedOwner?: StationOwner;
  sealedWork?: RecoverySummary;
  canPair: boolean;
  showService: boolean;
  onSetup?: () => void;
}

export function PairingView({ e, expectedOwner, sealedWork, canPair, showService, onSetup }: PairingViewProps) {
  const { t } = useTexts();
  return (
    <section className="enrollment-screen__view" data-view="pairing">
      <h1 className="enrollment-screen__title">{t("enroll.title")}</h1>
      <p className="enrollment-screen__detail">{t("enroll.codePrompt")}</p>
      {expectedOwner && (
        <p className="enrollment-screen__saved">
          {t("enroll.savedIdentity", { device: expectedOwner.deviceId, tenant: expectedOwner.tenantId, server: expectedOwner.serverOrigin })}
        </p>
      )}
      {sealedWork && (
        <Banner tone="warn">
          <SealedWorkSummary summary={sealedWork} />
        </Banner>
      )}
      <CodeEntry code={e.code} disabled={e.redeeming} onChange={e.setCode} onSubmit={e.submit} />
      <div className="enrollment-screen__actions">
        <Button size="floor" disabled={!canPair} loading={e.redeeming} onClick={e.submit}>
          {e.redeeming ? t("enroll.redeeming") : t("enroll.submit")}
        </Button>
        {onSetup && (
          <Button size="floor" variant="secondary" onClick={onSetup}>
            {t("enroll.setup")}
          </Button>
        )}
        {showService && (
          <Button size="floor" variant="secondary" onClick={e.openService}>
            {t("enroll.serviceMode")}
          </Button>
        )}
      </div>
    </section>
  );
}
