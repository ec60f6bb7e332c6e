import type { BackofficeState } from "./state.js";
import { storeProductImage, type ImageInput, type ProductImage } from "./imageStore.js";

// Product photos as the cabinet serves them: every image a product ever had,
// by checksum, so that a station still fetching an older one gets it; the
// product's `image` names the current one. A test can make the route serve
// other bytes of the same size (a damaged copy) or hold downloads until it
// lets them go.

interface Gate {
  productId: string | null;
  checksum: string | null;
  released: Promise<void>;
  release: () => void;
}

/** What a test does to product images (`bo.control.images`). */
export class ImageControl {
  private gates: Gate[] = [];

  constructor(private readonly state: BackofficeState) {}

  private product(productId: string) {
    const product = this.state.products.get(productId);
    if (!product) throw new Error(`unknown product ${productId}`);
    return product;
  }

  /** Gives the product a new current image; earlier ones stay downloadable. */
  set(productId: string, input: ImageInput): ProductImage {
    const product = this.product(productId);
    const image = storeProductImage(this.state, productId, input);
    product.image = image;
    return { ...image };
  }

  /** The product has no image any more (bundles say null); stored bytes stay. */
  remove(productId: string): void {
    this.product(productId).image = null;
  }

  /** The route answers other bytes of the same size for this image (the
   * product's current one unless named): every byte inverted unless given. */
  serveOther(productId: string, checksum?: string, bytes?: Uint8Array): void {
    const id = checksum ?? this.product(productId).image?.checksum;
    const stored = id === undefined ? undefined : this.state.productImages.get(productId)?.get(id);
    if (!stored) throw new Error(`no image ${String(id)} of product ${productId}`);
    const other = bytes ? Buffer.from(bytes) : Buffer.from(stored.bytes.map((b) => b ^ 0xff));
    if (other.length !== stored.bytes.length) throw new Error("the other bytes must have the same size");
    stored.served = other;
  }

  /** Image downloads (of one product or one image of it, or all) wait
   * until the answer's release is called. */
  hold(productId: string | null = null, checksum: string | null = null): () => void {
    let resolve!: () => void;
    const released = new Promise<void>((r) => (resolve = r));
    const gate: Gate = {
      productId,
      checksum,
      released,
      release: () => {
        this.gates = this.gates.filter((g) => g !== gate);
        resolve();
      },
    };
    this.gates.push(gate);
    return gate.release;
  }

  /** Called by the route before it answers. */
  async passGates(productId: string, checksum: string): Promise<void> {
    const holds = (g: Gate) => (g.productId === null || g.productId === productId) && (g.checksum === null || g.checksum === checksum);
    for (const gate of this.gates.filter(holds)) await gate.released;
  }

  /** Lets every held download go (a reset must not leave requests waiting). */
  clear(): void {
    for (const gate of [...this.gates]) gate.release();
  }

  /** The same operations over the HTTP control API; null for another operation. */
  http(op: string, body: Record<string, unknown>): { body: unknown } | null {
    const productId = String(body.productId);
    const bytesOf = (value: unknown) => {
      if (typeof value !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(value)) throw new Error("bytesBase64 must be base64");
      return Buffer.from(value, "base64");
    };
    switch (op) {
      case "POST /images":
        return {
          body: this.set(productId, {
            bytes: bytesOf(body.bytesBase64),
            contentType: body.contentType as string,
            width: body.width as number,
            height: body.height as number,
          }),
        };
      case "POST /images/remove":
        this.remove(productId);
        return { body: { ok: true } };
      case "POST /images/serve-other":
        this.serveOther(
          productId,
          body.checksum === undefined ? undefined : String(body.checksum),
          body.bytesBase64 === undefined ? undefined : bytesOf(body.bytesBase64),
        );
        return { body: { ok: true } };
      default:
        return null;
    }
  }
}

const controls = new WeakMap<BackofficeState, ImageControl>();

export function imageControlOf(state: BackofficeState): ImageControl {
  let control = controls.get(state);
  if (!control) {
    control = new ImageControl(state);
    controls.set(state, control);
  }
  return control;
}
