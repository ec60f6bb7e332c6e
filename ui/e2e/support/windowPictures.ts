// A window test whose step fails leaves a picture of the station window
// beside the pictures it keeps on purpose, named after the step.
import { afterEach } from "vitest";
import type { Session } from "../../test/webdriver";
import { keepPicture } from "../../test/window-setup";

export function keepPictureOnFailure(session: () => Session | undefined, folder: string): void {
  afterEach(async (context) => {
    const open = session();
    if (context.task.result?.state === "fail" && open)
      await keepPicture(open, folder, `failed-${context.task.name.replace(/[^a-z0-9]+/gi, "-")}`).catch(() => undefined);
  });
}
