// Text forms of records for log lines.
#pragma once

#include "core/constant/metadata.h"

#include <string>

namespace veltrane::tunnel {

// Every field of the record with its name, in field order, texts quoted:
// &constant.Metadata{NetWork:tcp, Type:HTTP, SrcIP:127.0.0.1, ..., Host:"", ...}
std::string MetadataGoString(const constant::Metadata& m);

// The record's network in upper case: "TCP", "UDP".
std::string NetworkUpper(const constant::Metadata& m);

}  // namespace veltrane::tunnel
