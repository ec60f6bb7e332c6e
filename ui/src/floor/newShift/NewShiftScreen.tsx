// The new-shift screen: the product found by its GTIN (typed or scanned),
// the mode, pallets or duplicate printing, the label templates, the
// optional production date, and "Start", which creates the shift on the
// server, opens it and hands it to the floor like a shift picked from the
// list. The draft goes to the workstation setup and comes back with it.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { classifyScan, isDomainError, normalizeGtin } from "../../devices/codes";
import type { ProductLabelTemplateItem } from "../../devices/productLabels";
import { Isolated, useTexts, type PlaceholderOf, type TextKey } from "../../foundation/texts";
import { Banner, Button, DatePicker, Input, Pagination } from "../../foundation/widgets";
import { StationScreen } from "../../host/shell";
import { StationApiError } from "../../link/api";
import type { NewShiftScreenProps } from "../orchestration/screenProps";
import {
  emptyDraft,
  hasPalletCapacity,
  matchTemplates,
  offersPrinting,
  offersReprocessing,
  preselectBox,
  preselectPallet,
  restoredDraft,
  startGuard,
  templatePage,
  templatePageCount,
  withProduct,
  type NewShiftDraft,
  type ShiftMode,
  type Stage,
} from "./draft";
import { checkGtin, findProduct, loadBoxTemplates, loadPalletTemplates, loadPlanningConfig, loadProductLabelTemplates, type PlanningConfig, type TemplateItem, type TemplateList } from "./server";
import { startNewShift } from "./start";
import "./newShift.css";

export const LOOKUP_FAILED_LOG = "station: new shift product lookup failed";
export const TEMPLATES_FAILED_LOG = "station: new shift label templates failed to load";
export const PLANNING_FAILED_LOG = "station: new shift print settings failed to load";

/** A catalogue text without placeholders. */
type PlainKey = { [K in TextKey]: [PlaceholderOf<K>] extends [never] ? K : never }[TextKey];

type Message = { key: PlainKey } | { text: string } | null;

type Loaded<T> = { state: "loading" } | { state: "ready"; value: T } | { state: "failed"; message: Message };

interface PrintEdit {
  printEnabled: boolean;
  verificationRequired: boolean;
  allowPreviouslyAcceptedCodes: boolean;
}

const log = (message: string, error?: unknown) => console.error(message, error);

// A GTIN gives its GTIN-14 and a marking code its GTIN, whether scanned or
// typed into the field by a keyboard scanner; anything else is taken as typed.
function gtinOf(text: string): string {
  const scan = classifyScan(text);
  return scan.kind === "gtin" ? scan.gtin14 : scan.kind === "km" ? scan.km.gtin14 : text.trim();
}

function serverMessage(error: unknown, fallback: PlainKey): Message {
  return error instanceof StationApiError ? { text: error.message } : { key: fallback };
}

export function NewShiftScreen(props: NewShiftScreenProps) {
  const { t, language } = useTexts();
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
  const [boxList, setBoxList] = useState<Loaded<TemplateList>>({ state: "loading" });
  const [palletList, setPalletList] = useState<Loaded<TemplateList>>({ state: "loading" });
  const [productList, setProductList] = useState<Loaded<readonly ProductLabelTemplateItem[]>>({ state: "loading" });
  const [boxTemplateId, setBoxTemplateId] = useState<string | null>(null);
  const [palletTemplateId, setPalletTemplateId] = useState<string | null>(null);
  const [productTemplateId, setProductTemplateId] = useState<string | null>(restored?.productLabelTemplate?.id ?? null);
  const [planning, setPlanning] = useState<Loaded<PlanningConfig>>({ state: "loading" });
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

  const loadTemplates = useCallback(
    async (which: "boxTemplate" | "palletTemplate" | "productTemplate") => {
      const client = propsRef.current.client;
      if (client === null || productId === null) return;
      const failed = (error: unknown): Loaded<never> => {
        log(TEMPLATES_FAILED_LOG, error);
        return { state: "failed", message: serverMessage(error, "shifts.templatesLoadFailed") };
      };
      if (which === "boxTemplate") {
        setBoxList({ state: "loading" });
        try {
          const list = await loadBoxTemplates(client, productId);
          setBoxList({ state: "ready", value: list });
          setBoxTemplateId((current) => preselectBox(list, current));
        } catch (error) {
          setBoxList(failed(error));
        }
      } else if (which === "palletTemplate") {
        setPalletList({ state: "loading" });
        try {
          const list = await loadPalletTemplates(client, productId);
          setPalletList({ state: "ready", value: list });
          setPalletTemplateId((current) => preselectPallet(list, current));
        } catch (error) {
          setPalletList(failed(error));
        }
      } else {
        setProductList({ state: "loading" });
        try {
          const items = await loadProductLabelTemplates(client, productId);
          setProductList({ state: "ready", value: items });
          setDraft((d) => ({ ...d, productLabelTemplates: items }));
          setProductTemplateId((current) => (items.some((i) => i.id === current) ? current : null));
        } catch (error) {
          setProductList(failed(error));
        }
      }
    },
    [productId],
  );

  useEffect(() => {
    if (stage === "boxTemplate" || stage === "palletTemplate" || stage === "productTemplate") void loadTemplates(stage);
  }, [stage, loadTemplates]);

  const loadPlanning = useCallback(async () => {
    const client = propsRef.current.client;
    if (client === null || productId === null) return;
    setPlanning({ state: "loading" });
    try {
      setPlanning({ state: "ready", value: await loadPlanningConfig(client, productId) });
    } catch (error) {
      log(PLANNING_FAILED_LOG, error);
      setPlanning({ state: "failed", message: { key: "shifts.printSettingsLoadFailed" } });
    }
  }, [productId]);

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

  const messageText = message === null ? null : "key" in message ? t(message.key) : message.text;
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
      {messageText !== null ? (
        <Banner tone="warn" data-testid="new-shift-message">
          {messageText}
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
        <div className="new-shift__found">
          <div className="new-shift__choice" role="group" aria-label={t("shifts.modeLabel")}>
            {(["validation", "aggregation"] as const).map((m) => (
              <Button key={m} variant={mode === m ? "primary" : "secondary"} size="floor" aria-pressed={mode === m} onClick={() => chooseMode(m)}>
                {t(m === "validation" ? "shifts.modeValidation" : "shifts.modeAggregation")}
              </Button>
            ))}
          </div>
          {mode === "validation" ? (
            <Button variant="secondary" size="floor" onClick={openPrintSettings}>
              {t("shifts.printSettingsEntry", { mode: t(draft.printEnabled ? "shifts.printDuplicateShort" : "shifts.printOff") })}
            </Button>
          ) : (
            <div className="new-shift__pallets">
              <div className="new-shift__choice" role="group" aria-label={t("shifts.palletsLabel")}>
                <Button variant={!pallets ? "primary" : "secondary"} size="floor" aria-pressed={!pallets} onClick={() => setPallets(false)}>
                  {t("shifts.palletsOff")}
                </Button>
                <Button
                  variant={pallets ? "primary" : "secondary"}
                  size="floor"
                  aria-pressed={pallets}
                  disabled={!hasPalletCapacity(product)}
                  onClick={() => setPallets(true)}
                >
                  {t("shifts.palletsOn")}
                </Button>
              </div>
              <p className="new-shift__note">
                {hasPalletCapacity(product)
                  ? t("shifts.palletCapacityFromProduct", { capacity: String(product.palletBoxCapacity) })
                  : t("shifts.palletCapacityMissing")}
              </p>
            </div>
          )}
          <DatePicker
            label={t("shifts.productionDate")}
            hint={t("shifts.productionDateHint")}
            value={draft.productionDate}
            onValueChange={(value) => setDraft((d) => ({ ...d, productionDate: value ?? null }))}
            placeholder={t("shifts.productionDatePlaceholder")}
            locale={language === "en" ? "en-GB" : "ru-RU"}
            clearLabel={t("shifts.productionDateClear")}
            calendarLabel={t("shifts.productionDateCalendar")}
            previousMonthLabel={t("shifts.productionDatePreviousMonth")}
            nextMonthLabel={t("shifts.productionDateNextMonth")}
          />
        </div>
      ) : null}
      {stage === "printSettings" ? <PrintSettings planning={planning} edit={printEdit} onEdit={setPrintEdit} onRetry={() => void loadPlanning()} /> : null}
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

function PrintSettings({ planning, edit, onEdit, onRetry }: { planning: Loaded<PlanningConfig>; edit: PrintEdit; onEdit: (e: PrintEdit) => void; onRetry: () => void }) {
  const { t } = useTexts();
  if (planning.state === "loading") return <p role="status" className="new-shift__loading" aria-busy="true" />;
  if (planning.state === "failed") {
    return (
      <div className="new-shift__print-failed">
        <Banner tone="error">{t("shifts.printSettingsLoadFailed")}</Banner>
        <Button variant="secondary" onClick={onRetry}>
          {t("shifts.retryPrintSettings")}
        </Button>
      </div>
    );
  }
  const printing = offersPrinting(planning.value);
  const reprocessing = offersReprocessing(planning.value);
  return (
    <div className="new-shift__print">
      <label className="new-shift__check">
        <input type="checkbox" checked={printing && edit.printEnabled} disabled={!printing} onChange={(e) => onEdit({ ...edit, printEnabled: e.target.checked })} />
        {t("shifts.printDuplicate")}
      </label>
      {!printing ? <p className="new-shift__note">{t("shifts.printUnavailable")}</p> : null}
      {printing && edit.printEnabled ? (
        <>
          <label className="new-shift__check">
            <input type="checkbox" checked={edit.verificationRequired} onChange={(e) => onEdit({ ...edit, verificationRequired: e.target.checked })} />
            {t("shifts.requireProductLabelVerification")}
          </label>
          <p className="new-shift__note">{t(edit.verificationRequired ? "shifts.printRequiredHint" : "shifts.printNoneHint")}</p>
          <label className="new-shift__check">
            <input
              type="checkbox"
              checked={reprocessing && edit.allowPreviouslyAcceptedCodes}
              disabled={!reprocessing}
              onChange={(e) => onEdit({ ...edit, allowPreviouslyAcceptedCodes: e.target.checked })}
            />
            {t("shifts.allowPreviouslyAcceptedCodes")}
          </label>
          <p className="new-shift__note">{t(reprocessing ? "shifts.reprocessingHint" : "shifts.reprocessingUnavailable")}</p>
        </>
      ) : (
        <p className="new-shift__note">{t("shifts.printCopyHint")}</p>
      )}
    </div>
  );
}

interface TemplateStageProps {
  label: string;
  list: Loaded<TemplateList>;
  /** Box and pallet lists mark their default. */
  defaults: boolean;
  chosen: string | null;
  onChoose: (id: string) => void;
  query: string;
  onQuery: (q: string) => void;
  page: number;
  onPage: (page: number) => void;
}

function TemplateStage({ label, list, defaults, chosen, onChoose, query, onQuery, page, onPage }: TemplateStageProps) {
  const { t } = useTexts();
  const header = <h2 className="new-shift__stage-title">{label}</h2>;
  if (list.state === "loading") {
    return (
      <section className="new-shift__templates" aria-label={label}>
        {header}
        <p role="status" className="new-shift__loading" aria-busy="true" />
      </section>
    );
  }
  if (list.state === "failed") {
    const m = list.message;
    return (
      <section className="new-shift__templates" aria-label={label}>
        {header}
        <Banner tone="error">{m === null ? t("shifts.templatesLoadFailed") : "key" in m ? t(m.key) : m.text}</Banner>
      </section>
    );
  }
  const { items, defaultId } = list.value;
  const matching = matchTemplates(items, query);
  const pages = templatePageCount(matching.length);
  const current = Math.min(Math.max(1, page), pages);
  return (
    <section className="new-shift__templates" aria-label={label}>
      {header}
      {items.length === 0 ? (
        <p className="new-shift__note">{t("shifts.templatesEmpty")}</p>
      ) : (
        <>
          <Input label={t("shifts.templateSearch")} value={query} onChange={(e) => onQuery(e.target.value)} />
          {matching.length === 0 ? <p className="new-shift__note">{t("shifts.templateSearchEmpty")}</p> : null}
          <ul className="new-shift__template-list">
            {templatePage(matching, current).map((item: TemplateItem) => (
              <li key={item.id}>
                <button
                  type="button"
                  className={chosen === item.id ? "new-shift__template new-shift__template--chosen" : "new-shift__template"}
                  aria-pressed={chosen === item.id}
                  data-template-id={item.id}
                  onClick={() => onChoose(item.id)}
                >
                  <span className="new-shift__template-name">
                    <Isolated>{item.name}</Isolated>
                  </span>
                  <span className="new-shift__template-meta">{t("shifts.templateMeta", { width: String(item.widthMm), height: String(item.heightMm) })}</span>
                  {defaults && item.id === defaultId ? <span className="new-shift__template-default">{t("shifts.templateDefault")}</span> : null}
                </button>
              </li>
            ))}
          </ul>
          {pages > 1 ? (
            <Pagination
              page={current}
              pageCount={pages}
              onPageChange={onPage}
              ariaLabel={t("shifts.templatePagination")}
              previousLabel={t("shifts.previousPage")}
              nextLabel={t("shifts.nextPage")}
            />
          ) : null}
        </>
      )}
    </section>
  );
}
