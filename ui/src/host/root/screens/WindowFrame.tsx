// Every screen but the floor stands in this frame, with the full
// window-mode control in its chrome.
import type { ReactNode } from "react";

export function WindowFrame({ chrome, children }: { chrome: ReactNode; children: ReactNode }) {
  return (
    <div className="station-window-frame">
      <div className="station-window-chrome">{chrome}</div>
      {children}
    </div>
  );
}

export function BootScreen({ text }: { text: string }) {
  return (
    <main className="station-boot-screen" data-screen="booting">
      <h1>{text}</h1>
    </main>
  );
}
