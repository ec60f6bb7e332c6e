// The photo square of a product card: the product's image from the local
// store, or its monogram, tinted with the product's hue. The image is only
// read here, never downloaded; a read that finds nothing is tried again
// twice, 350 ms apart, since the task screen's download may still be on
// its way.
import { useEffect, useState, type CSSProperties } from "react";
import { readCachedProductImage, readProductImage, type ProductImageMeta } from "../../store/images";
import type { StationDb } from "../../store/station-db";
import { useTexts } from "../../foundation/texts";
import { monogram, productAlt } from "./cardText";
import { imageAccent, productHue, type ProductAccent } from "./productColour";

export const IMAGE_RETRY_MS = 350;
export const IMAGE_RETRIES = 2;

type ImageDb = Pick<StationDb, "run" | "all">;

export interface PhotoSource {
  readonly db: ImageDb | null;
  readonly productId: string | null;
  /** The image facts the server gave, when known. */
  readonly image?: ProductImageMeta | null;
  /** Raised to read the image again (it arrived or changed). */
  readonly revision?: number;
}

async function readOnce({ db, productId, image }: PhotoSource): Promise<Blob | null> {
  if (!productId) return null;
  if (db) {
    const pointed = await readProductImage(db, productId, image ?? undefined);
    if (pointed) return pointed;
  }
  return image ? readCachedProductImage(productId, image, db ?? undefined) : null;
}

async function checksumOf(blob: Blob): Promise<string | null> {
  try {
    const digest = await crypto.subtle.digest("SHA-256", new Uint8Array(await blob.arrayBuffer()));
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
  } catch {
    return null;
  }
}

interface ReadState {
  readonly url: string | null;
  readonly accent: ProductAccent | null;
}

/** An address for the blob, or null in a view that cannot make one. */
function objectUrl(blob: Blob): string | null {
  try {
    return typeof URL.createObjectURL === "function" ? URL.createObjectURL(blob) : null;
  } catch {
    return null;
  }
}

export interface ProductPhotoState extends ReadState {
  /** The shown photo failed to display: the monogram takes its place. */
  readonly onBroken: () => void;
}

/** The photo's object address and accent, read again on each revision. */
export function useProductPhoto(source: PhotoSource): ProductPhotoState {
  const [state, setState] = useState<ReadState>({ url: null, accent: null });
  const [broken, setBroken] = useState<string | null>(null);
  const { db, productId, image, revision = 0 } = source;
  const checksum = image?.checksum ?? null;

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = async (left: number): Promise<void> => {
      const blob = await readOnce({ db, productId, image }).catch(() => null);
      if (stopped) return;
      if (blob === null) {
        if (left > 0) timer = setTimeout(() => void attempt(left - 1), IMAGE_RETRY_MS);
        else setState({ url: null, accent: null });
        return;
      }
      const sum = await checksumOf(blob);
      const accent = sum === null ? null : await imageAccent(blob, sum);
      if (stopped) return;
      setState({ url: objectUrl(blob), accent });
    };
    void attempt(IMAGE_RETRIES).catch(() => {
      if (!stopped) setState({ url: null, accent: null });
    });
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
    // The image facts matter by their checksum alone.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, productId, checksum, revision]);

  // Each object address lives as long as it is shown.
  useEffect(() => {
    const url = state.url;
    return () => {
      if (url !== null && typeof URL.revokeObjectURL === "function") URL.revokeObjectURL(url);
    };
  }, [state.url]);

  const url = state.url;
  if (url !== null && broken === url) return { url: null, accent: null, onBroken: () => {} };
  return { ...state, onBroken: () => setBroken(url) };
}

/** The hue and opacity a card takes from its photo, for the card's frame. */
export function photoTint(accent: ProductAccent | null, gtin: string | null): { hue: number | null; style: CSSProperties } {
  const hue = productHue(accent, gtin);
  return { hue, style: hue === null ? {} : ({ "--product-hue": String(hue) } as CSSProperties) };
}

export interface ProductPhotoProps {
  readonly photo: ProductPhotoState;
  readonly name: string | null;
  readonly gtin: string | null;
  /** The block the photo belongs to, for its class names. */
  readonly block: string;
}

export function ProductPhoto({ photo, name, gtin, block }: ProductPhotoProps) {
  const showImage = photo.url !== null;
  const { hue, style } = photoTint(photo.accent, gtin);
  const source = hue === null ? "none" : photo.accent?.hue != null ? "image" : "gtin";
  const { t } = useTexts();
  const alt = productAlt(name, t("shifts.productFallback"));
  return (
    <div
      className={`product-photo ${block}__photo`}
      style={style}
      data-photo={showImage ? "image" : "monogram"}
      data-hue={hue ?? undefined}
      data-hue-source={source}
      data-opaque={showImage && photo.accent?.opaque ? "true" : "false"}
    >
      {showImage ? (
        <img className="product-photo__image" src={photo.url!} alt={alt} onError={photo.onBroken} />
      ) : (
        <span className="product-photo__monogram" role="img" aria-label={alt}>
          {monogram(name)}
        </span>
      )}
    </div>
  );
}
