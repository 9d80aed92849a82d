#include "core/common/quic/congestion_adapter.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace veltrane::quic {
namespace {

// ngtcp2 counts in unsigned 64-bit; the interface in signed.
ByteCount Bytes(uint64_t v) {
  return static_cast<ByteCount>(std::min<uint64_t>(v, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}
// 0 means "unset" to the controllers.
Time Clock(ngtcp2_tstamp ts) { return ts == 0 ? 1 : static_cast<Time>(std::min<uint64_t>(ts, INT64_MAX)); }

class Adapter final : public RTTStatsProvider {
 public:
  explicit Adapter(std::unique_ptr<CongestionControl> cc) : cc_(std::move(cc)) {
    cc_->SetRTTStatsProvider(this);
    table_.user_data = this;
    table_.can_send = CanSend;
    table_.get_congestion_window = Window;
    table_.has_pacing_budget = Budget;
    table_.time_until_send = Until;
    table_.maybe_exit_slow_start = ExitSlowStart;
    table_.on_congestion_event = Congestion;
    table_.on_packet_acked = Acked;
    table_.on_packet_sent = Sent;
    table_.set_max_datagram_size = DatagramSize;
    table_.on_congestion_event_ex = cc_->HasCongestionEventEx() ? EventEx : nullptr;
  }

  const ngtcp2_cc_table& Table() const { return table_; }
  CongestionControl* Controller() const { return cc_.get(); }
  void Attach(ngtcp2_conn* c) {
    largest_datagram_ = static_cast<uint64_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(c));
    conn_.store(c, std::memory_order_relaxed);
  }

  Duration LatestRTT() const override { return Sample().latest; }
  Duration MinRTT() const override { return Sample().min; }
  Duration SmoothedRTT() const override { return Sample().smoothed; }

 private:
  RTTStats Sample() const {
    RTTStats s;
    auto* c = conn_.load(std::memory_order_relaxed);
    if (!c) return s;
    ngtcp2_duration l = 0, m = 0, sm = 0;
    ngtcp2_conn_get_rtt_sample(c, &l, &m, &sm);
    s.latest = static_cast<Duration>(l);
    s.min = static_cast<Duration>(m);
    s.smoothed = static_cast<Duration>(sm);
    return s;
  }

  static CongestionControl& C(void* p) { return *static_cast<Adapter*>(p)->cc_; }
  static int CanSend(void* p, uint64_t bif) { return C(p).CanSend(Bytes(bif)) ? 1 : 0; }
  static uint64_t Window(void* p) { return static_cast<uint64_t>(std::max<ByteCount>(C(p).GetCongestionWindow(), 0)); }
  static int Budget(void* p, ngtcp2_tstamp now) { return C(p).HasPacingBudget(Clock(now)) ? 1 : 0; }
  static ngtcp2_tstamp Until(void* p, uint64_t bif) {
    Time t = C(p).TimeUntilSend(Bytes(bif));
    return t <= 0 ? 0 : static_cast<ngtcp2_tstamp>(t);
  }
  static void ExitSlowStart(void* p) { C(p).MaybeExitSlowStart(); }
  static void Congestion(void* p, int64_t pn, uint64_t lost, uint64_t prior) {
    C(p).OnCongestionEvent(pn, Bytes(lost), Bytes(prior));
  }
  static void Acked(void* p, int64_t pn, uint64_t bytes, uint64_t prior, ngtcp2_tstamp ts) {
    C(p).OnPacketAcked(pn, Bytes(bytes), Bytes(prior), Clock(ts));
  }
  static void Sent(void* p, ngtcp2_tstamp ts, uint64_t bif, int64_t pn, uint64_t bytes, int in_flight) {
    C(p).OnPacketSent(Clock(ts), Bytes(bif), pn, Bytes(bytes), in_flight != 0);
  }
  // The library reports each successful path-MTU probe above its previous
  // one, also while that is still below the packet size the connection
  // started with: only a real growth reaches the controller.
  static void DatagramSize(void* p, uint64_t size) {
    auto* a = static_cast<Adapter*>(p);
    if (size <= a->largest_datagram_) return;
    a->largest_datagram_ = size;
    a->cc_->SetMaxDatagramSize(Bytes(size));
  }
  static void EventEx(void* p, uint64_t prior, ngtcp2_tstamp ts, const ngtcp2_cc_acked* acked, size_t nacked,
                      const ngtcp2_cc_lost* lost, size_t nlost) {
    auto* a = static_cast<Adapter*>(p);
    a->acked_.resize(nacked);
    for (size_t i = 0; i < nacked; i++)
      a->acked_[i] = AckedPacketInfo{acked[i].pkt_num, Bytes(acked[i].bytes), 0};
    a->lost_.resize(nlost);
    for (size_t i = 0; i < nlost; i++) a->lost_[i] = LostPacketInfo{lost[i].pkt_num, Bytes(lost[i].bytes)};
    a->cc_->OnCongestionEventEx(Bytes(prior), Clock(ts), a->acked_, a->lost_);
  }

  std::unique_ptr<CongestionControl> cc_;
  ngtcp2_cc_table table_{};
  std::atomic<ngtcp2_conn*> conn_{nullptr};
  uint64_t largest_datagram_ = 0;
  // Reused per frame: no allocation once they have grown.
  std::vector<AckedPacketInfo> acked_;
  std::vector<LostPacketInfo> lost_;
};

}  // namespace

std::shared_ptr<const ngtcp2_cc_table> MakeCongestionTable(std::unique_ptr<CongestionControl> cc) {
  auto a = std::make_shared<Adapter>(std::move(cc));
  return std::shared_ptr<const ngtcp2_cc_table>(a, &a->Table());
}

CongestionControl* ControllerOf(const ngtcp2_cc_table& table) {
  return static_cast<Adapter*>(table.user_data)->Controller();
}

void InstallCongestionControl(Connection& conn, std::unique_ptr<CongestionControl> cc, std::function<void()> done) {
  auto table = MakeCongestionTable(std::move(cc));
  auto* a = static_cast<Adapter*>(table->user_data);
  conn.SetCongestionTable(std::move(table), [a, done = std::move(done)](ngtcp2_conn* raw) {
    a->Attach(raw);
    if (done) done();
  });
}

}  // namespace veltrane::quic
