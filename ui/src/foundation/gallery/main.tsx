// Development page showing every control of the kit in both themes and at
// office and floor size. Not part of the packed interface.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Gallery } from "./Gallery";

const theme = new URLSearchParams(window.location.search).get("theme") === "dark" ? "dark" : "light";
document.documentElement.setAttribute("data-theme", theme);

const mount = document.getElementById("root");
if (!mount) throw new Error("#root element not found");
createRoot(mount).render(
  <StrictMode>
    <Gallery />
  </StrictMode>,
);
