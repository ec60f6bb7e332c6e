// The side of the pairing screen that says what the station is and where a
// pairing code comes from.
import { useTexts } from "../../../foundation/texts";

/** The station's own mark: a marking code's finder pattern inside a rounded frame. */
export function BrandMark({ size = 56 }: { size?: number }) {
  return (
    <svg className="brand-mark" width={size} height={size} viewBox="0 0 56 56" aria-hidden="true" focusable="false">
      <rect x="2" y="2" width="52" height="52" rx="12" fill="var(--surface-inverse)" />
      <path d="M14 14v28h28" fill="none" stroke="var(--fg-on-inverse)" strokeWidth="4" strokeLinecap="square" />
      <path d="M14 14h4M22 14h4M30 14h4M38 14h4M42 18v4M42 26v4M42 34v4" stroke="var(--fg-on-inverse)" strokeWidth="4" />
      <rect x="22" y="22" width="12" height="12" rx="2" fill="var(--ok-solid, var(--fg-on-inverse))" />
    </svg>
  );
}

export function BrandPanel() {
  const { t } = useTexts();
  return (
    <aside className="enrollment-screen__brand">
      <div className="enrollment-screen__brand-head">
        <BrandMark />
        <div>
          <div className="enrollment-screen__product">{t("app.title")}</div>
          <div className="enrollment-screen__descriptor">{t("app.stationDescriptor")}</div>
        </div>
      </div>
      <p className="enrollment-screen__purpose">{t("app.stationPurpose")}</p>
      <p className="enrollment-screen__cabinet">{t("enroll.cabinetAddress")}</p>
      <ol className="enrollment-screen__steps">
        <li>{t("enroll.steps.one")}</li>
        <li>{t("enroll.steps.two")}</li>
        <li>{t("enroll.steps.three")}</li>
      </ol>
    </aside>
  );
}
