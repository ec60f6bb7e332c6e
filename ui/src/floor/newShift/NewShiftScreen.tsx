// The new-shift screen: the product found by its GTIN (typed or scanned),
// the mode, pallets or duplicate printing, the label templates, the
// optional production date, and "Start", which creates the shift on the
// server, opens it and hands it to the floor like a shift picked from the
// list. The draft goes to the workstation setup and comes back with it.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { classifyScan, isDomainError, normalizeGtin } from "../../devices/codes";
import { Isolated, useTexts } from "../../foundation/texts";
import { Banner, Button, Input } from "../../foundation/widgets";
import { StationScreen } from "../../foundation/frame";
import type { NewShiftScreenProps } from "../orchestration/screenProps";
import { emptyDraft, restoredDraft, startGuard, withProduct, type NewShiftDraft, type ShiftMode, type Stage } from "./draft";
import { FoundStage } from "./FoundStage";
import { PrintSettingsStage } from "./PrintSettingsStage";
import { checkGtin, findProduct } from "./server";
import { usePlanning, useTemplateLists } from "./stageLoads";
import { log, messageText, serverMessage, type Message, type PrintEdit } from "./stageState";
import { startNewShift } from "./start";
import { TemplateStage } from "./TemplateStage";
import "./newShift.css";

export const LOOKUP_FAILED_LOG = "station: new shift product lookup failed";

// A GTIN gives its GTIN-14 and a marking code its GTIN, whether scanned or
// typed into the field by a keyboard scanner; anything else is taken as typed.
function gtinOf(text: string): string {
  const scan = classifyScan(text);
  return scan.kind === "gtin" ? scan.gtin14 : scan.kind === "km" ? scan.km.gtin14 : text.trim();
}

export function NewShiftScreen(props: NewShiftScreenProps) {
  const { t } = useTexts();
  const restored = restoredDraft(props.initialDraft);
  const [draft, setDraft] = useState<NewShiftDraft>(() => restored ?? emptyDraft());
  const [stage, setStage] = useState<Stage>(() => (restored?.product ? "found" : "input"));
  const [mode, setMode] = useState<ShiftMode>("validation");
  const [pallets, setPallets] = useState(false);
  const [printSettingsApplied, setPrintSettingsApplied] = useState(restored?.printEnabled ?? false);
  const [typed, setTyped] = useState("");
  const [notFoundGtin, setNotFoundGtin] = useState("");
  const [message, setMessage] = useState<Message>(null);
  const [printerSettings, setPrinterSettings] = useState(false);
  const [busy, setBusy] = useState(false);
  const [printEdit, setPrintEdit] = useState<PrintEdit>({ printEnabled: false, verificationRequired: true, allowPreviouslyAcceptedCodes: false });
  const [query, setQuery] = useState("");
  const [page, setPage] = useState(1);
  const running = useRef(false);
  const propsRef = useRef(props);
  propsRef.current = props;
  const draftRef = useRef(draft);
  draftRef.current = draft;

  const go = (next: Stage) => {
    setStage(next);
    setQuery("");
    setPage(1);
  };

  // Product lookup, from a typed GTIN or a scan.
  const lookUp = useCallback(
    async (text: string) => {
      const p = propsRef.current;
      if (running.current || p.client === null) return;
      let gtin14: string;
      try {
        gtin14 = normalizeGtin(gtinOf(text));
      } catch (error) {
        setMessage(isDomainError(error) ? { key: "shifts.gtinInvalid" } : { key: "shifts.actionFailed" });
        return;
      }
      running.current = true;
      setBusy(true);
      setMessage(null);
      try {
        await checkGtin(p.client, gtin14);
        const product = await findProduct(p.client, gtin14);
        if (!p.isCurrent()) return;
        if (product === null) {
          setNotFoundGtin(gtin14);
          go("notFound");
          return;
        }
        setDraft((d) => withProduct(d, product));
        setPallets(false);
        setPrintSettingsApplied(false);
        setProductTemplateId(null);
        setPrinterSettings(false);
        go("found");
      } catch (error) {
        log(LOOKUP_FAILED_LOG, error);
        setMessage(serverMessage(error, "shifts.actionFailed"));
      } finally {
        running.current = false;
        setBusy(false);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const scanning = stage === "input" || stage === "notFound";
  useEffect(() => {
    if (!scanning) return;
    return props.scanSource.start((scanned) => void lookUp(scanned));
  }, [props.scanSource, scanning, lookUp]);

  const productId = draft.product?.id ?? null;
  const { boxList, palletList, productList, boxTemplateId, setBoxTemplateId, palletTemplateId, setPalletTemplateId, productTemplateId, setProductTemplateId, loadTemplates } =
    useTemplateLists(propsRef, productId, restored?.productLabelTemplate?.id ?? null, setDraft);
  const { planning, loadPlanning } = usePlanning(propsRef, productId);

  useEffect(() => {
    if (stage === "boxTemplate" || stage === "palletTemplate" || stage === "productTemplate") void loadTemplates(stage);
  }, [stage, loadTemplates]);

  const openPrintSettings = () => {
    setPrintEdit({ printEnabled: draft.printEnabled, verificationRequired: draft.verificationRequired, allowPreviouslyAcceptedCodes: draft.allowPreviouslyAcceptedCodes });
    setMessage(null);
    go("printSettings");
    void loadPlanning();
  };

  const applyPrint = (edit: PrintEdit, templateId: string | null) => {
    const items = productList.state === "ready" ? productList.value : (draft.productLabelTemplates ?? []);
    const template = edit.printEnabled ? (items.find((i) => i.id === templateId) ?? null) : null;
    setDraft((d) => ({ ...d, ...edit, productLabelTemplate: template }));
    setPrintSettingsApplied(true);
    setPrinterSettings(false);
    go("found");
  };

  const chooseMode = (next: ShiftMode) => {
    setMode(next);
    if (next === "aggregation") setDraft((d) => ({ ...d, printEnabled: false, productLabelTemplate: null }));
    setPrinterSettings(false);
  };

  const start = async () => {
    const guard = startGuard({
      stage,
      mode,
      printEnabled: draft.printEnabled,
      productLabelTemplate: draft.productLabelTemplate,
      palletsEnabled: pallets,
      product: draft.product,
      boxTemplateId,
      palletTemplateId,
    });
    if (guard.kind === "wait") return;
    if (guard.kind === "stage") {
      if (guard.stage === "productTemplate") {
        setPrintEdit({ printEnabled: true, verificationRequired: draft.verificationRequired, allowPreviouslyAcceptedCodes: draft.allowPreviouslyAcceptedCodes });
      }
      go(guard.stage);
      return;
    }
    const p = propsRef.current;
    if (running.current || p.client === null) return;
    running.current = true;
    setBusy(true);
    setMessage(null);
    setPrinterSettings(false);
    try {
      const result = await startNewShift({
        client: p.client,
        draft: draftRef.current,
        mode,
        printSettingsApplied,
        boxTemplateId: mode === "aggregation" ? boxTemplateId : null,
        palletTemplateId: mode === "aggregation" && pallets ? palletTemplateId : null,
        hardware: p.hardware,
        acquireShiftEntry: p.acquireShiftEntry,
        onStarted: p.onStarted,
        isCurrent: p.isCurrent,
        now: () => new Date(),
        log,
      });
      if (!p.isCurrent()) return;
      setDraft(result.draft);
      if (result.outcome.kind !== "failed") return;
      setMessage({ key: result.outcome.key });
      if (result.outcome.printerSettings) setPrinterSettings(true);
      if (result.outcome.key === "shifts.productTemplateUnavailable") setProductTemplateId(null);
      go("found");
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const back = () => {
    setMessage(null);
    switch (stage) {
      case "printSettings":
      case "boxTemplate":
        go("found");
        return;
      case "palletTemplate":
        go("boxTemplate");
        return;
      case "productTemplate":
        go("printSettings");
        return;
      default:
        props.onBack();
    }
  };

  const shownMessage = message === null ? null : messageText(t, message);
  const actions = (
    <div className="new-shift__actions" role="group" aria-label={t("shifts.newActions")}>
      <Button variant="secondary" size="floor" onClick={back} disabled={busy && stage !== "input"}>
        {t("shifts.back")}
      </Button>
      {printerSettings && stage === "found" ? (
        <Button variant="secondary" size="floor" onClick={() => props.onSetup(draftRef.current)}>
          {t("shifts.printerSettings")}
        </Button>
      ) : null}
      {mainButton()}
    </div>
  );

  function mainButton() {
    switch (stage) {
      case "input":
        return null;
      case "notFound":
        return (
          <Button size="floor" onClick={() => go("input")}>
            {t("shifts.scanAgain")}
          </Button>
        );
      case "printSettings": {
        const toTemplate = printEdit.printEnabled;
        return (
          <Button
            size="floor"
            disabled={planning.state !== "ready"}
            onClick={() => (toTemplate ? go("productTemplate") : applyPrint(printEdit, null))}
          >
            {t(toTemplate ? "shifts.selectProductTemplate" : "shifts.applyPrintSettings")}
          </Button>
        );
      }
      case "productTemplate":
        return (
          <Button size="floor" disabled={productTemplateId === null} onClick={() => applyPrint(printEdit, productTemplateId)}>
            {t("shifts.applyPrintSettings")}
          </Button>
        );
      case "boxTemplate":
        return (
          <Button size="floor" loading={busy} disabled={busy || boxTemplateId === null} onClick={() => void start()}>
            {t(pallets ? "shifts.palletNext" : "shifts.start")}
          </Button>
        );
      default:
        return (
          <Button size="floor" loading={busy} disabled={busy || (stage === "palletTemplate" && palletTemplateId === null)} onClick={() => void start()}>
            {t("shifts.start")}
          </Button>
        );
    }
  }

  const product = draft.product;
  const title = stage === "printSettings" ? t("shifts.printSettingsTitle") : t("shifts.new");

  // Every template stage shares one search and page.
  const templateSearch = {
    query,
    onQuery: (q: string) => {
      setQuery(q);
      setPage(1);
    },
    page,
    onPage: setPage,
  };
  return (
    <StationScreen className="new-shift" title={title} actions={actions}>
      {shownMessage !== null ? (
        <Banner tone="warn" data-testid="new-shift-message">
          {shownMessage}
        </Banner>
      ) : null}
      {stage === "input" ? (
        <form
          className="new-shift__input"
          onSubmit={(event: FormEvent) => {
            event.preventDefault();
            void lookUp(typed);
          }}
        >
          <Input size="floor" mono label={t("shifts.gtinPrompt")} value={typed} inputMode="numeric" disabled={busy} onChange={(e) => setTyped(e.target.value)} />
        </form>
      ) : null}
      {stage === "notFound" ? (
        <section className="new-shift__not-found" aria-label={t("shifts.notInCatalog")}>
          <h2>{t("shifts.notInCatalog")}</h2>
          <p>
            {t("work.gtin")}: <span className="new-shift__gtin">{notFoundGtin}</span>
          </p>
          <p>{t("shifts.notInCatalogHint")}</p>
        </section>
      ) : null}
      {product !== null && stage !== "input" && stage !== "notFound" ? (
        <div className="new-shift__product">
          <strong className="new-shift__product-name">
            <Isolated>{product.name}</Isolated>
          </strong>
          <span className="new-shift__gtin">
            {t("work.gtin")}: {product.gtin14}
          </span>
        </div>
      ) : null}
      {stage === "found" && product !== null ? (
        <FoundStage
          product={product}
          mode={mode}
          pallets={pallets}
          printEnabled={draft.printEnabled}
          productionDate={draft.productionDate}
          onChooseMode={chooseMode}
          onPallets={setPallets}
          onPrintSettings={openPrintSettings}
          onProductionDate={(date) => setDraft((d) => ({ ...d, productionDate: date }))}
        />
      ) : null}
      {stage === "printSettings" ? <PrintSettingsStage planning={planning} edit={printEdit} onEdit={setPrintEdit} onRetry={() => void loadPlanning()} /> : null}
      {stage === "boxTemplate" ? (
        <TemplateStage
          label={t("shifts.templateLabel")}
          list={boxList}
          defaults
          chosen={boxTemplateId}
          onChoose={setBoxTemplateId}
          {...templateSearch}
        />
      ) : null}
      {stage === "palletTemplate" ? (
        <TemplateStage
          label={t("shifts.palletTemplateLabel")}
          list={palletList}
          defaults
          chosen={palletTemplateId}
          onChoose={setPalletTemplateId}
          {...templateSearch}
        />
      ) : null}
      {stage === "productTemplate" ? (
        <TemplateStage
          label={t("shifts.productTemplateLabel")}
          list={productList.state === "ready" ? { state: "ready", value: { items: productList.value, defaultId: null } } : productList}
          defaults={false}
          chosen={productTemplateId}
          onChoose={setProductTemplateId}
          {...templateSearch}
        />
      ) : null}
    </StationScreen>
  );
}
