// The readers of what a sudoku peer sends: KIP frames and hellos, target
// addresses, datagram frames, the server handshake on arbitrary first bytes
// and the key-to-seed parser; the early handshake's request and response
// payloads.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/early.h"
#include "core/transport/sudoku/handshake.h"

using namespace veltrane;
using namespace veltrane::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::string text(reinterpret_cast<const char*>(in.data()), in.size());
  asio::io_context io;
  static const TablePtr kTableA = *obfs::NewTableWithCustom("fuzz key", "prefer_entropy", "");
  static const TablePtr kTableB = *obfs::NewTableWithCustom("fuzz key", "prefer_ascii", "");
  switch (data[0] % 8) {
    case 0: {
      auto c = testing::ScriptedConn::Make(io.get_executor(), text);
      auto m = testing::RunCo(io, ReadKIPMessage(*c));
      if (m) {
        (void)DecodeKIPClientHelloPayload(m->Payload);
        (void)DecodeKIPServerHelloPayload(m->Payload);
      }
      break;
    }
    case 1:
      (void)DecodeAddress(in);
      (void)EncodeAddress(text);
      break;
    case 2: {
      auto c = testing::ScriptedConn::Make(io.get_executor(), text);
      (void)testing::RunCo(io, ReadDatagram(*c));
      break;
    }
    case 3: {
      auto pc = std::make_shared<UoTPacketConn>(testing::ScriptedConn::Make(io.get_executor(), text));
      uint8_t b[64];
      for (int i = 0; i < 4; ++i) {
        auto r = testing::RunCo(io, pc->ReadFrom(b));
        if (r.ec && r.ec != make_error_code(NetErrc::short_buffer)) break;
      }
      break;
    }
    case 4: {
      static const ProtocolConfig cfg = [] {
        ProtocolConfig c;
        c.Key = "fuzz key";
        c.Tables = {*obfs::NewTableWithCustom("fuzz key", "prefer_entropy", ""),
                    *obfs::NewTableWithCustom("fuzz key", "prefer_ascii", "")};
        return c;
      }();
      auto c = testing::ScriptedConn::Make(io.get_executor(), text);
      auto r = testing::RunCo(io, ServerHandshake(c, cfg));
      if (r.GetBufferedAndRecorded) (void)r.GetBufferedAndRecorded();
      break;
    }
    case 5:
      (void)ClientAEADSeed(text);
      (void)KIPUserHashFromKey(text);
      break;
    case 6: {
      EarlyCodecConfig cfg;
      cfg.PSK = "fuzz key";
      std::vector<uint8_t> payload(in.begin(), in.end());
      (void)testing::RunCo(io, ProcessEarlyClientPayload(cfg, nullptr, {kTableA, kTableB}, std::move(payload)));
      break;
    }
    case 7: {
      EarlyCodecConfig cfg;
      cfg.PSK = "fuzz key";
      cfg.EnablePureDownlink = (size & 1) != 0;
      auto st = testing::RunCo(io, NewEarlyClientState(cfg, kTableA, 0, false, {}, kKIPFeatures));
      if (st) {
        std::vector<uint8_t> response(in.begin(), in.end());
        (void)testing::RunCo(io, (*st)->ProcessResponse(std::move(response)));
      }
      break;
    }
  }
  return 0;
}
