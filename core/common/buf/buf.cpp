#include "core/common/buf/buf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veltrane::buf {
namespace {
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "buffer: %s\n", what);
  std::abort();
}
}  // namespace

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this == &o) return *this;
  Release();
  data_ = o.data_;
  start_ = o.start_;
  end_ = o.end_;
  cap_ = o.cap_;
  storage_ = o.storage_;
  managed_ = o.managed_;
  slice_ = o.slice_;
  owner_ = std::move(o.owner_);
  o.data_ = nullptr;
  o.start_ = o.end_ = o.cap_ = o.storage_ = 0;
  o.managed_ = false;
  o.slice_ = {};
  return *this;
}

Buffer Buffer::NewPacket() { return NewSize(PacketBufferSize); }

Buffer Buffer::NewSize(size_t n) {
  Buffer b;
  if (n == 0) return b;
  if (n <= 65535) {
    b.slice_ = pool::Get(static_cast<int64_t>(n));
    b.data_ = b.slice_.data;
    b.cap_ = n;
    b.storage_ = b.slice_.cap;
    b.managed_ = true;
    return b;
  }
  auto storage = std::shared_ptr<uint8_t[]>(new uint8_t[n]);
  b.data_ = storage.get();
  b.cap_ = b.storage_ = n;
  b.owner_ = std::move(storage);
  return b;
}

Buffer Buffer::With(std::span<uint8_t> s) {
  Buffer b;
  b.data_ = s.data();
  b.cap_ = b.storage_ = s.size();
  return b;
}

Buffer Buffer::As(std::span<uint8_t> s) {
  Buffer b = With(s);
  b.end_ = s.size();
  return b;
}

Buffer Buffer::AsShared(std::span<uint8_t> s, std::shared_ptr<void> owner) {
  Buffer b = As(s);
  b.owner_ = std::move(owner);
  return b;
}

size_t Buffer::Write(std::span<const uint8_t> in, std::error_code& ec) {
  ec.clear();
  if (in.empty()) return 0;
  if (IsFull()) {
    ec = make_error_code(NetErrc::short_buffer);
    return 0;
  }
  size_t n = std::min(in.size(), FreeLen());
  std::memcpy(data_ + end_, in.data(), n);
  end_ += n;
  return n;
}

void Buffer::Advance(size_t n) {
  if (n > Len()) Fatal("advance beyond content");
  start_ += n;
}

void Buffer::Extend(size_t n) {
  if (n > FreeLen()) Fatal("extend beyond capacity");
  end_ += n;
}

void Buffer::Truncate(size_t n) {
  if (n > Len()) Fatal("truncate beyond content");
  end_ = start_ + n;
}

void Buffer::Resize(size_t start, size_t end) {
  if (start > end || end > cap_) Fatal("resize out of range");
  start_ = start;
  end_ = end;
}

void Buffer::OverCap(size_t n) {
  if (cap_ + n > storage_) Fatal("over cap beyond storage");
  cap_ += n;
}

void Buffer::Release() {
  if (managed_) {
    if (auto err = pool::Put(slice_)) Fatal(err.Message().c_str());
  }
  data_ = nullptr;
  start_ = end_ = cap_ = storage_ = 0;
  managed_ = false;
  slice_ = {};
  owner_.reset();
}

}  // namespace veltrane::buf
