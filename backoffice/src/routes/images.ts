import { HttpError, type Router } from "../http.js";
import { imageControlOf } from "../images.js";

export function registerImageRoutes(router: Router): void {
  // The bytes of one image of a product of the station's tenant, by the
  // checksum a bundle named. Any image the product ever had is served, so a
  // station that learnt of an older one before a change still gets it.
  router.add("GET", "/station/products/:productId/image/:checksum", async (ctx) => {
    const device = ctx.device();
    const productId = ctx.params.productId ?? "";
    const product = ctx.state.products.get(productId);
    const stored = product && product.tenantId === device.tenantId ? ctx.state.productImages.get(productId)?.get(ctx.params.checksum ?? "") : undefined;
    if (!stored) throw new HttpError(404, "Product image not found", "PRODUCT_IMAGE_NOT_FOUND");
    await imageControlOf(ctx.state).passGates(productId, ctx.params.checksum ?? "");
    return { raw: { bytes: stored.served ?? stored.bytes, contentType: stored.contentType } };
  });
}
