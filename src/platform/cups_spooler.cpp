#include "platform/cups_spooler.hpp"

#include <cups/cups.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace station::platform {
namespace {

struct HttpClose {
  void operator()(http_t* h) const { httpClose(h); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct DestFree {
  void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};

// What libcups recorded for the last request of this thread (it keeps the
// status per thread, so concurrent jobs do not see each other's errors).
Failure<SpoolerFailure> cups_failure(const char* api) {
  const char* text = cupsLastErrorString();
  return fail(SpoolerFailure{api, text && *text ? text : ippErrorString(cupsLastError()),
                             static_cast<int>(cupsLastError())});
}

bool ipp_failed(ipp_status_t s) { return s > IPP_STATUS_OK_EVENTS_COMPLETE; }

// A private connection per job: libcups' default connection is shared by
// every call on a thread and may be left mid-request by a failed write.
Result<Http, SpoolerFailure> connect(const char* api) {
  std::string where = cupsServer();
  if (where.empty() || where[0] != '/') where += ":" + std::to_string(ippPort());  // not a local socket
  auto unreachable = [&](const std::string& why, int code) {
    return fail(SpoolerFailure{api, "cannot reach the CUPS scheduler at " + where + ": " + why, code});
  };
  // Made without connecting (time-out 0), then connected, so that the
  // connect error is the connection's own rather than a stale errno.
  Http http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 0, nullptr));
  if (!http) return unreachable("the address does not resolve", 0);
  if (httpReconnect2(http.get(), 30000, nullptr) != 0) {
    int code = httpError(http.get());
    return unreachable(code ? std::strerror(code) : "no answer", code);
  }
  return http;
}

void cancel_job(const std::string& queue, int job_id) {
  // Over a fresh connection: the job's own may be in an unknown state.
  auto http = connect("CancelJob");
  if (!http) return;
  cupsCancelJob2(http->get(), queue.c_str(), job_id, 0);
}

}  // namespace

std::string SpoolerFailure::describe() const {
  return api + " failed: " + message + " (os error " + std::to_string(code) + ")";
}

Result<Unit, SpoolerFailure> spool_raw_job(const std::string& printer, std::span<const std::uint8_t> bytes) {
  if (printer.empty() || printer.find('\0') != std::string::npos) {
    // libcups reads an empty or missing name as "the default printer", and
    // a name with a NUL as the queue named by its first part; a label must
    // go to the queue named, or nowhere.
    return fail(SpoolerFailure{"OpenPrinterW", "The printer or class does not exist.",
                               static_cast<int>(IPP_STATUS_ERROR_NOT_FOUND)});
  }
  auto http = connect("OpenPrinterW");
  if (!http) return fail(http.error());
  http_t* h = http->get();

  std::unique_ptr<cups_dest_t, DestFree> dest(cupsGetNamedDest(h, printer.c_str(), nullptr));
  if (!dest) return cups_failure("OpenPrinterW");
  if (bytes.empty()) return Unit{};
  // The queue CUPS confirmed; an instance suffix ("queue/instance") only
  // names an option set of that queue.
  const std::string queue = dest->name;

  int job_id = cupsCreateJob(h, queue.c_str(), kSpoolerDocumentName, 0, nullptr);
  if (job_id <= 0) return cups_failure("StartDocPrinterW");

  if (cupsStartDocument(h, queue.c_str(), job_id, kSpoolerDocumentName, CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE) {
    auto failure = cups_failure("StartPagePrinter");
    cancel_job(queue, job_id);
    return failure;
  }
  if (cupsWriteRequestData(h, reinterpret_cast<const char*>(bytes.data()), bytes.size()) != HTTP_STATUS_CONTINUE) {
    SpoolerFailure failure = cups_failure("WritePrinter").error;
    // The write itself only knows that the connection broke off; the
    // scheduler's answer to the request, when there is one, says why.
    if (ipp_failed(cupsFinishDocument(h, queue.c_str()))) failure = cups_failure("WritePrinter").error;
    cancel_job(queue, job_id);
    return fail(std::move(failure));
  }
  // The scheduler decides on the job only when the document is closed; a
  // refusal here means nothing will print.
  if (ipp_failed(cupsFinishDocument(h, queue.c_str()))) {
    auto failure = cups_failure("EndDocPrinter");
    cancel_job(queue, job_id);
    return failure;
  }
  return Unit{};
}

Result<std::vector<SpoolerDestination>, SpoolerFailure> list_spooler_destinations() {
  auto http = connect("EnumPrintersW");
  if (!http) return fail(http.error());
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(http->get(), &dests);
  std::vector<SpoolerDestination> out;
  if (n == 0) {
    cupsFreeDests(0, dests);
    // A scheduler without queues answers "not found"; that is an empty list.
    ipp_status_t s = cupsLastError();
    if (ipp_failed(s) && s != IPP_STATUS_ERROR_NOT_FOUND) return cups_failure("EnumPrintersW");
    return out;
  }
  for (int i = 0; i < n; ++i) {
    const cups_dest_t& d = dests[i];
    if (d.instance) continue;
    const char* uri = cupsGetOption("device-uri", d.num_options, d.options);
    out.push_back({d.name ? d.name : "", uri ? uri : ""});
  }
  cupsFreeDests(n, dests);
  return out;
}

}  // namespace station::platform
