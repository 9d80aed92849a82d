// The read side of one server session: packet-up uploads come in numbered
// and in any order and leave strictly in order 0, 1, 2, ...; a stream-up
// session's upload is one request body, read straight through.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/sync.h"
#include "core/transport/xhttp/conn.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace veltrane::transport::xhttp {

// "uploadQueue.reader already exists"
extern const Error ErrReaderExists;
// "packet queue is too large"
extern const Error ErrQueueTooLarge;

struct Packet {
  uint64_t Seq = 0;
  std::vector<uint8_t> Payload;
  std::shared_ptr<ReadCloser> Reader;  // a stream-up upload; none for a numbered packet
};

class UploadQueue final : public ReadCloser, public std::enable_shared_from_this<UploadQueue> {
 public:
  // maxPackets: the most packets held while the next one is missing (one
  // more may be stored). Wake-ups of a close run on ex.
  UploadQueue(asio::any_io_executor ex, int64_t maxPackets);

  // Installs a stream, or stores a numbered packet, waiting while the
  // table is over its limit. A packet whose number was already passed is
  // dropped: it could never be read and would hold room until the end.
  asio::awaitable<Error> Push(Packet p);
  // The next bytes of the ordered stream; eof once closed and drained.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  // Ends the queue and closes the stream if one was installed.
  std::error_code Close() override;

 private:
  asio::any_io_executor ex_;
  runtime::AsyncMutex mu_;
  runtime::AsyncCondition pushed_, popped_;
  std::map<uint64_t, std::vector<uint8_t>> packets_;
  uint64_t nextSeq_ = 0;
  std::vector<uint8_t> buf_;
  size_t bufOff_ = 0;
  size_t maxPackets_;
  std::atomic<bool> closed_{false};
  std::mutex readerMu_;  // the pointer only: Close reads it without mu_
  std::shared_ptr<ReadCloser> reader_;
};

}  // namespace veltrane::transport::xhttp
