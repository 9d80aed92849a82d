#include "core/component/sniffer/quic_sender.h"

namespace veltrane::sniffer {

QuicPacketSender::QuicPacketSender(constant::PacketSenderPtr inner, ReplaceDomain replace,
                                   std::chrono::milliseconds wait)
    : inner_(std::move(inner)),
      replace_(std::move(replace)),
      wait_(wait),
      reader_(std::make_unique<QuicInitialReader>()) {}

void QuicPacketSender::EndLocked() {
  reader_.reset();
  doneCv_.notify_all();
}

bool QuicPacketSender::Ended() {
  std::lock_guard lk(mu_);
  return !reader_;
}

void QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  {
    // Datagrams of one flow come one at a time, so parsing under the lock costs nothing.
    std::lock_guard lk(mu_);
    if (reader_) {
      auto r = reader_->ReadDatagram(packet->Data());
      if (!r) {
        EndLocked();
      } else if (r->has_value()) {
        result_ = **r;
        EndLocked();
      }
    }
  }
  inner_->Send(std::move(packet));
}

Error QuicPacketSender::DoSniff(constant::Metadata& metadata) {
  std::string found;
  {
    std::unique_lock lk(mu_);
    if (!doneCv_.wait_for(lk, wait_, [&] { return !reader_; })) {
      EndLocked();
    }
    found = result_;
  }
  if (!found.empty()) replace_(metadata, found);
  return inner_->DoSniff(metadata);
}

void QuicPacketSender::Close() {
  inner_->Close();
  std::lock_guard lk(mu_);
  EndLocked();
}

}  // namespace veltrane::sniffer
