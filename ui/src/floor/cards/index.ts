import "./cards.css";

export { ShiftCard, shiftPhase, type ShiftCardProps } from "./ShiftCard";
export { ProductBand, planBarWidth, terminalShiftTotal, type ProductBandProps, type ShiftTotal } from "./ProductBand";
export { ProductPhoto, useProductPhoto, photoTint, IMAGE_RETRIES, IMAGE_RETRY_MS, type PhotoSource, type ProductPhotoState } from "./ProductPhoto";
export { cardDate, cardLocale, monogram, productAlt, type CardLocale } from "./cardText";
export { accentFromPixels, gtinHue, imageAccent, productHue, type ProductAccent } from "./productColour";
export { prefetchListedImages, useImageRevisions, type ListedProduct } from "./shiftImages";
