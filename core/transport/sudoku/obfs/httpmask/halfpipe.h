// The tunnel server's sessions run on the deadline package's half-closing
// in-memory pipe.
#pragma once

#include "core/common/net/deadline/pipe.h"

namespace veltrane::sudoku::httpmask {

using HalfPipeConn = net::deadline::PipeConn;

inline std::pair<std::shared_ptr<HalfPipeConn>, std::shared_ptr<HalfPipeConn>> NewHalfPipe(
    const asio::any_io_executor& ex) {
  return net::deadline::HalfPipe(ex);
}

}  // namespace veltrane::sudoku::httpmask
