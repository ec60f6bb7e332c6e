// Downloading a shift bundle from the server and bringing it into the
// station: the queued download, the steps it runs beside the mirror's own
// writes (the print context, the SSCC blocks, the validation history, the
// product image) and the refresh of a shift's execution scope.
export * from "./steps";
export * from "./download";
