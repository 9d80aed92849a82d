// Helpers of the outbound unit tests.
#pragma once

#include "core/constant/metadata.h"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

namespace veltrane::adapter::outbound::testutil {

// A stream destination from "host:port".
inline constant::MetadataPtr Dest(std::string_view hostport) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_FALSE(m->SetRemoteAddress(hostport)) << hostport;
  return m;
}

}  // namespace veltrane::adapter::outbound::testutil
