#include "core/printer/print_target.hpp"

#include <algorithm>
#include <chrono>

#include "platform/cups_spooler.hpp"
#include "platform/serial_port.hpp"
#include "platform/tcp_client.hpp"

namespace station {
namespace {

constexpr std::chrono::milliseconds kSerialTimeout{5000};

// The variant's fields: from the object itself (the tag is one more key
// there and is ignored), or from the array's values after the tag.
Result<Json> variant_fields(const Json& value, std::initializer_list<FieldSpec> fields) {
  if (value.is_array()) return normalize_record(Json(value.begin() + 1, value.end()), fields, UnknownKeys::Ignore);
  return normalize_record(value, fields, UnknownKeys::Ignore);
}

template <class T, class Read>
Status<> field(const Json& record, const char* name, T& out, Read read) {
  auto v = read(record.at(name));
  if (!v) return fail(v.error() + " in field `" + name + "`");
  out = std::move(v).value();
  return ok_status();
}

Result<PrintTarget> read_serial(const Json& value) {
  auto rec = variant_fields(value, {{"port"}, {"baud"}});
  if (!rec) return fail(rec.error());
  SerialTarget t;
  if (auto s = field(*rec, "port", t.port, read_text); !s) return fail(s.error());
  if (auto s = field(*rec, "baud", t.baud, read_u32); !s) return fail(s.error());
  return PrintTarget{t};
}

Result<PrintTarget> read_tcp(const Json& value) {
  auto rec = variant_fields(value, {{"host"}, {"port"}});
  if (!rec) return fail(rec.error());
  TcpTarget t;
  if (auto s = field(*rec, "host", t.host, read_text); !s) return fail(s.error());
  if (auto s = field(*rec, "port", t.port, read_u16); !s) return fail(s.error());
  return PrintTarget{t};
}

Result<PrintTarget> read_usb(const Json& value) {
  auto rec = variant_fields(value, {{"printer"}});
  if (!rec) return fail(rec.error());
  UsbTarget t;
  if (auto s = field(*rec, "printer", t.printer, read_text); !s) return fail(s.error());
  return PrintTarget{t};
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

Status<> print_serial(const SerialTarget& t, std::span<const std::uint8_t> bytes) {
  auto port = platform::SerialPort::open(t.port, t.baud);
  if (!port) return fail(port.error());
  // The time-out bounds each wait for the line to take more bytes, not the
  // whole program: a large label at a low baud rate takes longer than 5 s.
  // A chunk is about one second of line time, well inside the bound.
  const std::size_t chunk = std::max<std::size_t>(64, t.baud / 10);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    auto part = bytes.subspan(at, std::min(chunk, bytes.size() - at));
    if (auto s = port->write_all(part, kSerialTimeout); !s) return fail(s.error());
  }
  // Answer only once the bytes have left: closing a port may discard what
  // is still queued, and a stalled line must be reported, not ignored.
  if (auto s = port->drain(kSerialTimeout); !s) return fail(s.error());
  port->close();
  return ok_status();
}

Status<> print_tcp(const TcpTarget& t, std::span<const std::uint8_t> bytes) {
  auto sent = platform::tcp_send_all(t.host, t.port, bytes);
  if (sent) return ok_status();
  const auto& f = sent.error();
  switch (f.stage) {
    case platform::TcpFailure::Stage::Unresolved:
      return fail("could not resolve printer host " + quoted(t.host) + ": " + f.description);
    case platform::TcpFailure::Stage::NoAddress:
      return fail("printer host " + quoted(t.host) + " did not resolve to any address");
    case platform::TcpFailure::Stage::Io:
      break;
  }
  return fail(f.description);
}

Status<> print_usb(const UsbTarget& t, std::span<const std::uint8_t> bytes) {
  auto spooled = platform::spool_raw_job(t.printer, bytes);
  if (spooled) return ok_status();
  return fail("printer " + quoted(t.printer) + ": " + spooled.error().describe());
}

}  // namespace

Result<PrintTarget> read_print_target(const Json& value) {
  const Json* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it == value.end()) return fail("missing field `kind`");
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty()) return fail("invalid length 0, expected a print target tagged by `kind`");
    tag = &value[0];
  } else {
    return fail("invalid type: " + std::string(value.type_name()) + ", expected a print target");
  }
  auto kind = read_text(*tag);
  if (!kind) return fail(kind.error() + " in field `kind`");
  if (*kind == "serial") return read_serial(value);
  if (*kind == "tcp") return read_tcp(value);
  if (*kind == "usb") return read_usb(value);
  return fail("unknown variant `" + *kind + "`, expected one of `serial`, `tcp`, `usb`");
}

Status<> print_to_target(const PrintTarget& target, std::span<const std::uint8_t> bytes) {
  if (auto* s = std::get_if<SerialTarget>(&target)) return print_serial(*s, bytes);
  if (auto* t = std::get_if<TcpTarget>(&target)) return print_tcp(*t, bytes);
  return print_usb(std::get<UsbTarget>(target), bytes);
}

}  // namespace station
