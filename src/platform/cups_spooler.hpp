#pragma once
// Raw print jobs and the destination list through the CUPS scheduler (the
// one libcups finds: CUPS_SERVER, client.conf, or the local socket).
//
// Failures name the step that failed with the label printer's stage names
// (the queue lookup is "OpenPrinterW", job creation "StartDocPrinterW",
// starting the document "StartPagePrinter", sending the bytes
// "WritePrinter", closing the document "EndDocPrinter", the listing
// "EnumPrintersW"), so the operator sees the same texts on every platform,
// with CUPS's own message and status code.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace station::platform {

struct SpoolerFailure {
  std::string api;      // the stage that failed
  std::string message;  // CUPS's (or the system's) message
  int code = 0;         // the IPP status, or errno where no request was made

  // "<api> failed: <message> (os error <code>)"
  std::string describe() const;
};

inline constexpr const char* kSpoolerDocumentName = "Dorvane label";

// Sends `bytes` as one raw job named "Dorvane label" to the queue `printer`.
// Success means the scheduler accepted the whole document; a job that was
// created and then failed is cancelled so no half job waits in the queue.
// An empty printer name is refused before anything is asked of CUPS, which
// would otherwise pick its default printer. An empty payload sends no job
// (CUPS refuses a document without data) once the queue is known to exist.
Result<Unit, SpoolerFailure> spool_raw_job(const std::string& printer, std::span<const std::uint8_t> bytes);

struct SpoolerDestination {
  std::string name;        // the queue name, as spool_raw_job takes it
  std::string device_uri;  // usb://…, socket://…, ipp://…, or empty
};

// The scheduler's queues in its own order. User-defined instances of a
// queue (lpoptions) are not listed: they are option sets on the same queue,
// and a raw job goes to the queue itself.
Result<std::vector<SpoolerDestination>, SpoolerFailure> list_spooler_destinations();

}  // namespace station::platform
