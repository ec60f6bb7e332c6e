import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { PATIENCE_MS } from "./patience";

// Vitest runs without globals, so Testing Library cannot unmount by itself.
afterEach(() => cleanup());

// `findBy…` and `waitFor` wait for the event itself, up to this bound.
configure({ asyncUtilTimeout: PATIENCE_MS });

// jsdom's Blob cannot hand out its bytes as the browser view's can; give it
// the same method, read through jsdom's own FileReader.
if (typeof Blob !== "undefined" && typeof Blob.prototype.arrayBuffer !== "function" && typeof FileReader !== "undefined") {
  Blob.prototype.arrayBuffer = function arrayBuffer(this: Blob): Promise<ArrayBuffer> {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.onerror = () => reject(reader.error);
      reader.readAsArrayBuffer(this);
    });
  };
}
