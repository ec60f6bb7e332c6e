// A test code drawn as Code 128 for the screen, without the text line
// (the code stands as text beside it). Nothing when the encoder refuses.
import { useMemo } from "react";
import { code128Preview } from "../labels";

export function BarcodePreview({ code, label }: { code: string; label: string }) {
  const svg = useMemo(() => {
    try {
      return code128Preview(code, false);
    } catch {
      return null;
    }
  }, [code]);
  if (svg === null) return null;
  // The drawing is the encoder's own output for a code this screen made.
  return <div className="setup-barcode" role="img" aria-label={label} dangerouslySetInnerHTML={{ __html: svg }} />;
}
