// Cost of reading and writing a typical answer (a CNAME, four A records and
// an OPT record, compressed: the shape of most cache fills), and of the
// per-query edits the resolver makes (copy, TTL aging, truncation). ldns
// reads and writes the same message in the same run as the reference.
#include "core/common/dnsmsg/dnsmsg.h"

#include <benchmark/benchmark.h>

#ifdef DNSMSG_BENCH_LDNS
#include <ldns/ldns.h>
#endif

#include <cstdlib>

namespace {

using namespace veltrane::dnsmsg;

Msg TypicalAnswer() {
  Msg m;
  m.Id = 0x4d2;
  m.Response = true;
  m.RecursionDesired = true;
  m.RecursionAvailable = true;
  m.Question.push_back({"www.example.com.", TypeA, ClassINET});
  RR cname;
  cname.Name = "www.example.com.";
  cname.Type = TypeCNAME;
  cname.Ttl = 300;
  cname.Data = NameData{"www.example.com.cdn.example.net."};
  m.Answer.push_back(cname);
  for (uint8_t i = 1; i <= 4; ++i) {
    RR a;
    a.Name = "www.example.com.cdn.example.net.";
    a.Type = TypeA;
    a.Ttl = 60;
    a.Data = AddrData{veltrane::netip::IPAddr::V4(192, 0, 2, i)};
    m.Answer.push_back(a);
  }
  m.SetEdns0(1232, false);
  return m;
}

std::vector<uint8_t> TypicalWire() { return *Pack(TypicalAnswer()); }

void BM_Unpack(benchmark::State& state) {
  auto wire = TypicalWire();
  for (auto _ : state) {
    auto m = Unpack(wire);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Unpack);

void BM_Pack(benchmark::State& state) {
  Msg m = TypicalAnswer();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    auto e = Pack(m, out);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Pack);

void BM_PackInto(benchmark::State& state) {
  Msg m = TypicalAnswer();
  std::vector<uint8_t> buf(2048);
  for (auto _ : state) {
    auto n = PackInto(m, buf);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PackInto);

// A cache hit: copy the stored answer, age its TTLs, make it the reply.
void BM_CacheHitEdits(benchmark::State& state) {
  Msg stored = TypicalAnswer();
  Msg req;
  req.SetQuestion("www.example.com.", TypeA);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    Msg m = stored.Copy();
    SubtractTTL(m.Answer, MinTTL(m.Answer) - 40);
    m.SetReply(req);
    m.Truncate(512);
    auto e = Pack(m, out);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_CacheHitEdits);

#ifdef DNSMSG_BENCH_LDNS
void BM_LdnsWire2Pkt(benchmark::State& state) {
  auto wire = TypicalWire();
  for (auto _ : state) {
    ldns_pkt* p = nullptr;
    ldns_status st = ldns_wire2pkt(&p, wire.data(), wire.size());
    if (st != LDNS_STATUS_OK) state.SkipWithError("ldns cannot read the message");
    ldns_pkt_free(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_LdnsWire2Pkt);

void BM_LdnsPkt2Wire(benchmark::State& state) {
  auto wire = TypicalWire();
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, wire.data(), wire.size()) != LDNS_STATUS_OK) {
    state.SkipWithError("ldns cannot read the message");
    return;
  }
  size_t n = 0;
  for (auto _ : state) {
    uint8_t* out = nullptr;
    ldns_pkt2wire(&out, p, &n);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  ldns_pkt_free(p);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_LdnsPkt2Wire);
#endif

}  // namespace

BENCHMARK_MAIN();
