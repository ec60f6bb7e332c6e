#pragma once
// One-shot TCP delivery of a byte stream (label printers on port 9100 and
// the like): resolve, connect to the first address, write everything, close.
//
// Every blocking step has its own bound. The write time-out applies to each
// wait for the peer to take more bytes, not to the whole transfer, so a long
// program on a slow link goes through as long as it keeps moving. A peer
// that hangs up is an error answer, never a signal: writes use MSG_NOSIGNAL.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "core/common/result.hpp"

namespace station::platform {

struct TcpTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds write{5000};
};

struct TcpFailure {
  enum class Stage {
    Unresolved,  // the resolver failed; `description` is its message
    NoAddress,   // the resolver answered, but with no address
    Io,          // connect or write failed; `description` is the system's
  };
  Stage stage = Stage::Io;
  std::string description;
};

// Resolves `host` (an IP literal or a name) with `port`, connects to the
// first address only and writes all of `bytes`. The socket is closed before
// the call returns, whatever happened.
Result<Unit, TcpFailure> tcp_send_all(const std::string& host, std::uint16_t port,
                                      std::span<const std::uint8_t> bytes, TcpTimeouts timeouts = {});

// "<system message> (os error <code>)" for an errno value.
std::string describe_os_error(int code);

}  // namespace station::platform
