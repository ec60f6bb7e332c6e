// What the new-shift stages load from the server for the found product:
// the box, pallet and product label template lists with the template
// chosen from each, and the print settings the product's planning offers.
import { useCallback, useState, type Dispatch, type SetStateAction } from "react";
import type { ProductLabelTemplateItem } from "../../devices/productLabels";
import type { StationApiClient } from "../../link/api";
import { preselectBox, preselectPallet, type NewShiftDraft } from "./draft";
import { loadBoxTemplates, loadPalletTemplates, loadPlanningConfig, loadProductLabelTemplates, type PlanningConfig, type TemplateList } from "./server";
import { log, serverMessage, type Loaded } from "./stageState";

export const TEMPLATES_FAILED_LOG = "station: new shift label templates failed to load";
export const PLANNING_FAILED_LOG = "station: new shift print settings failed to load";

/** The screen's current client, read when a load starts. */
export interface ClientRef {
  readonly current: { readonly client: StationApiClient | null };
}

export type TemplateStageName = "boxTemplate" | "palletTemplate" | "productTemplate";

export function useTemplateLists(clientRef: ClientRef, productId: string | null, initialProductTemplateId: string | null, setDraft: Dispatch<SetStateAction<NewShiftDraft>>) {
  const [boxList, setBoxList] = useState<Loaded<TemplateList>>({ state: "loading" });
  const [palletList, setPalletList] = useState<Loaded<TemplateList>>({ state: "loading" });
  const [productList, setProductList] = useState<Loaded<readonly ProductLabelTemplateItem[]>>({ state: "loading" });
  const [boxTemplateId, setBoxTemplateId] = useState<string | null>(null);
  const [palletTemplateId, setPalletTemplateId] = useState<string | null>(null);
  const [productTemplateId, setProductTemplateId] = useState<string | null>(initialProductTemplateId);

  const loadTemplates = useCallback(
    async (which: TemplateStageName) => {
      const client = clientRef.current.client;
      if (client === null || productId === null) return;
      const failed = (error: unknown): Loaded<never> => {
        log(TEMPLATES_FAILED_LOG, error);
        return { state: "failed", message: serverMessage(error, "shifts.templatesLoadFailed") };
      };
      // The list as loading, then as loaded (its choice kept where it still stands) or failed.
      const loadInto = async <T>(setList: (list: Loaded<T>) => void, load: () => Promise<T>, loaded: (value: T) => void) => {
        setList({ state: "loading" });
        try {
          const value = await load();
          setList({ state: "ready", value });
          loaded(value);
        } catch (error) {
          setList(failed(error));
        }
      };
      if (which === "boxTemplate") {
        await loadInto(setBoxList, () => loadBoxTemplates(client, productId), (list) => setBoxTemplateId((current) => preselectBox(list, current)));
      } else if (which === "palletTemplate") {
        await loadInto(setPalletList, () => loadPalletTemplates(client, productId), (list) => setPalletTemplateId((current) => preselectPallet(list, current)));
      } else {
        await loadInto(setProductList, () => loadProductLabelTemplates(client, productId), (items) => {
          setDraft((d) => ({ ...d, productLabelTemplates: items }));
          setProductTemplateId((current) => (items.some((i) => i.id === current) ? current : null));
        });
      }
    },
    [productId],
  );

  return {
    boxList,
    palletList,
    productList,
    boxTemplateId,
    setBoxTemplateId,
    palletTemplateId,
    setPalletTemplateId,
    productTemplateId,
    setProductTemplateId,
    loadTemplates,
  };
}

export function usePlanning(clientRef: ClientRef, productId: string | null) {
  const [planning, setPlanning] = useState<Loaded<PlanningConfig>>({ state: "loading" });
  const loadPlanning = useCallback(async () => {
    const client = clientRef.current.client;
    if (client === null || productId === null) return;
    setPlanning({ state: "loading" });
    try {
      setPlanning({ state: "ready", value: await loadPlanningConfig(client, productId) });
    } catch (error) {
      log(PLANNING_FAILED_LOG, error);
      setPlanning({ state: "failed", message: { key: "shifts.printSettingsLoadFailed" } });
    }
  }, [productId]);
  return { planning, loadPlanning };
}
