#pragma once
#include <string>

namespace station {

// A random UUID (version 4, RFC 4122 variant) in lower-case hyphenated form,
// from the system's secure random source.
std::string random_uuid_v4();

}  // namespace station
