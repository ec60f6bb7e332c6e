// The printer routing in effect for a workstation: the stored routing when
// the settings have one, else one profile made from the older single
// printer and assigned to every purpose.
import type { HardwareConfig } from "../../host/hardwareConfig";
import {
  emptyPrinterRouting,
  normalizePrinterRouting,
  normalizePrintTarget,
  printerIdentityKey,
  printerPurposes,
  type PrintTarget,
  type PrinterRouting,
} from "./printTarget";

function targetName(target: PrintTarget): string {
  switch (target.kind) {
    case "tcp":
      return target.host;
    case "serial":
      return target.port;
    case "usb":
      return target.printer;
  }
}

export function resolvePrinterRouting(config: HardwareConfig): PrinterRouting {
  if ("printerRouting" in config) return normalizePrinterRouting(config.printerRouting);
  const target = normalizePrintTarget(config.printer);
  if (!target) return emptyPrinterRouting();
  const id = `legacy:${printerIdentityKey(target)}`;
  const routing: PrinterRouting = {
    printers: [{ id, name: targetName(target), target, language: config.printerLanguage, dpi: config.printerDpi ?? null }],
    assignments: emptyPrinterRouting().assignments,
  };
  for (const purpose of printerPurposes) routing.assignments[purpose] = id;
  return routing;
}
