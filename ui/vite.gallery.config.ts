import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The widget gallery: a development page of its own, never part of the
// packed interface (the product build only takes index.html).
//   npx vite --config vite.gallery.config.ts          serve it at /gallery.html
//   npx vite build --config vite.gallery.config.ts    build it into dist-gallery/
export default defineConfig({
  plugins: [react()],
  base: "./",
  build: {
    outDir: "dist-gallery",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2022",
    rollupOptions: { input: "gallery.html" },
  },
});
