// A test code drawn as Code 128 for the screen, without the text line
// (the code stands as text beside it). Nothing when the encoder refuses,
// and nothing until the encoder has loaded.
import { useEffect, useMemo, useState } from "react";
import { barcodeEncoderLoaded, code128Preview, loadBarcodeEncoder } from "../labels";

function useBarcodeEncoder(): boolean {
  const [ready, setReady] = useState(barcodeEncoderLoaded);
  useEffect(() => {
    if (ready) return;
    let live = true;
    loadBarcodeEncoder().then(
      () => live && setReady(true),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [ready]);
  return ready;
}

export function BarcodePreview({ code, label }: { code: string; label: string }) {
  const ready = useBarcodeEncoder();
  const svg = useMemo(() => {
    if (!ready) return null;
    try {
      return code128Preview(code, false);
    } catch {
      return null;
    }
  }, [code, ready]);
  if (svg === null) return null;
  // The drawing is the encoder's own output for a code this screen made.
  return <div className="setup-barcode" role="img" aria-label={label} dangerouslySetInnerHTML={{ __html: svg }} />;
}
