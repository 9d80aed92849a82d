#include "core/transport/mux/session_layer.h"

#include <algorithm>
#include <cstring>

namespace veltrane::transport::mux {

namespace {
constexpr size_t kRecordRead = 64 * 1024;
}  // namespace

SessionLayerConn::SessionLayerConn(net::ConnPtr c, bool padding, std::vector<uint8_t> preface, const PadSource& pad)
    : net::WrapperConn(std::move(c)), pw_(pad), pr_(padding), padding_(padding), preface_(std::move(preface)) {}

asio::awaitable<std::error_code> SessionLayerConn::SendPreface() {
  if (preface_.empty()) co_return std::error_code{};
  scratch_ = std::move(preface_);
  preface_ = {};
  auto r = co_await conn_->Write(scratch_);
  scratch_ = {};
  co_return r.ec;
}

asio::awaitable<net::IoResult> SessionLayerConn::Write(std::span<const uint8_t> b) {
  const bool record = Recording();
  if (preface_.empty() && !record) co_return co_await conn_->Write(b);
  scratch_ = std::move(preface_);
  preface_ = {};
  if (record) {
    pw_.Append(scratch_, b);
  } else {
    scratch_.insert(scratch_.end(), b.begin(), b.end());
  }
  auto r = co_await conn_->Write(scratch_);
  scratch_ = {};
  co_return net::IoResult{r.ec ? 0 : b.size(), r.ec};
}

asio::awaitable<net::IoResult> SessionLayerConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  for (;;) {
    if (data_at_ < data_.size()) {
      size_t n = std::min(b.size(), data_.size() - data_at_);
      std::memcpy(b.data(), data_.data() + data_at_, n);
      data_at_ += n;
      if (data_at_ == data_.size()) {
        data_ = {};
        data_at_ = 0;
      }
      co_return net::IoResult{n, {}};
    }
    if (!pr_.Active()) {
      if (raw_.empty()) co_return co_await conn_->Read(b);
      // Plain bytes read together with the last record.
      size_t n = std::min(b.size(), raw_.size());
      std::memcpy(b.data(), raw_.data(), n);
      raw_.erase(raw_.begin(), raw_.begin() + static_cast<long>(n));
      if (raw_.empty()) raw_ = {};
      co_return net::IoResult{n, {}};
    }
    std::span<const uint8_t> data;
    auto t = pr_.Take(raw_, data);
    if (!t) co_return net::IoResult{0, std::make_error_code(std::errc::protocol_error)};
    if (*t > 0) {
      data_.assign(data.begin(), data.end());
      data_at_ = 0;
      raw_.erase(raw_.begin(), raw_.begin() + static_cast<long>(*t));
      continue;
    }
    size_t have = raw_.size();
    raw_.resize(have + std::max(kRecordRead, pr_.Wanted(raw_) - have));
    auto r = co_await conn_->Read(std::span(raw_).subspan(have));
    raw_.resize(have + r.n);
    if (r.ec && r.n == 0) co_return net::IoResult{0, r.ec};
  }
}

}  // namespace veltrane::transport::mux
