import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build output is packed into the station executable and served under
// its own scheme with a strict content security policy: no inlined assets
// (data: fonts would be refused), no inline script, one page at the root.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    target: "es2022",
    cssCodeSplit: true,
    chunkSizeWarningLimit: 4096,
  },
});
