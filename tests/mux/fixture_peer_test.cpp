// Scripted sessions from fixture.py: for each, our writers produce exactly
// its bytes and our readers read its operations back out of them.
#include "core/testing/process.h"
#include "core/transport/mux/frame.h"
#include "core/transport/mux/wire.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace veltrane::transport::mux {
namespace {

namespace json = boost::json;
namespace vt = veltrane::testing;

std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string Str(const json::value& v) { return std::string(v.as_string()); }

// The fixture's padding: lengths from its list, every byte 0xee.
struct ScriptPad {
  std::deque<size_t> lengths;
  PadSource source{[this](size_t lo, size_t hi) {
                     EXPECT_FALSE(lengths.empty()) << "more padding than the script has";
                     if (lengths.empty()) return lo;
                     size_t n = lengths.front();
                     lengths.pop_front();
                     EXPECT_TRUE(n >= lo && n <= hi) << n;
                     return n;
                   },
                   [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xee); }};
};

std::vector<uint8_t> Payload(const json::value& op) {
  std::vector<uint8_t> out;
  if (!op.as_object().contains("payload")) return out;
  for (const auto& part : op.at("payload").as_array()) {
    std::string kind = Str(part.at("kind"));
    if (kind == "request") {
      AppendStreamRequest(out, static_cast<uint16_t>(part.at("flags").as_int64()), socks5::ParseAddr(Str(part.at("dest"))));
    } else if (kind == "status_ok") {
      AppendStatusOK(out);
    } else if (kind == "status_error") {
      AppendStatusError(out, Str(part.at("text")));
    } else if (kind == "datagram") {
      socks5::Addr addr;
      if (part.as_object().contains("addr")) addr = socks5::ParseAddr(Str(part.at("addr")));
      EXPECT_FALSE(AppendDatagram(out, addr, FromHex(Str(part.at("data")))));
    } else {
      auto d = FromHex(Str(part.at("data")));
      out.insert(out.end(), d.begin(), d.end());
    }
  }
  return out;
}

// Reads the parts of a payload back with the session-layer readers.
void CheckPayload(std::span<const uint8_t> in, const json::value& op) {
  if (!op.as_object().contains("payload")) {
    EXPECT_TRUE(in.empty());
    return;
  }
  for (const auto& part : op.at("payload").as_array()) {
    std::string kind = Str(part.at("kind"));
    Result<size_t> n = size_t{0};
    if (kind == "request") {
      StreamRequest r;
      n = ParseStreamRequest(in, r);
      ASSERT_TRUE(n.ok() && *n > 0) << kind;
      EXPECT_EQ(r.flags, part.at("flags").as_int64());
      EXPECT_EQ(socks5::String(r.destination), Str(part.at("dest")));
    } else if (kind == "status_ok" || kind == "status_error") {
      StreamStatus st;
      n = ParseStatus(in, st);
      ASSERT_TRUE(n.ok() && *n > 0) << kind;
      EXPECT_EQ(st.ok, kind == "status_ok");
      if (!st.ok) {
        EXPECT_EQ(st.error, Str(part.at("text")));
      }
    } else if (kind == "datagram") {
      bool addressed = part.as_object().contains("addr");
      Datagram d;
      n = ParseDatagram(in, addressed, d);
      ASSERT_TRUE(n.ok() && *n > 0) << kind;
      if (addressed) {
        EXPECT_EQ(socks5::String(d.address), Str(part.at("addr")));
      }
      EXPECT_EQ(std::vector<uint8_t>(d.payload.begin(), d.payload.end()), FromHex(Str(part.at("data"))));
    } else {
      n = FromHex(Str(part.at("data"))).size();
      EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + static_cast<long>(*n)), FromHex(Str(part.at("data"))));
    }
    in = in.subspan(*n);
  }
  EXPECT_TRUE(in.empty());
}

uint16_t YamuxFlags(const json::value& op) {
  uint16_t f = 0;
  if (!op.as_object().contains("flags")) return f;
  for (const auto& v : op.at("flags").as_array()) {
    std::string s = Str(v);
    f |= s == "syn" ? yamux::FlagSYN : s == "ack" ? yamux::FlagACK : s == "fin" ? yamux::FlagFIN : yamux::FlagRST;
  }
  return f;
}

uint32_t U32(const json::value& op, const char* key) {
  return op.as_object().contains(key) ? static_cast<uint32_t>(op.at(key).as_int64()) : 0;
}

std::vector<uint8_t> Frame(const json::value& script, const json::value& op) {
  std::vector<uint8_t> out;
  std::string f = Str(op.at("frame"));
  uint32_t sid = U32(op, "sid");
  if (Str(script.at("protocol")) == "smux") {
    auto v = static_cast<uint8_t>(script.at("version").as_int64());
    if (f == "upd") {
      smux::AppendUpdate(out, sid, {U32(op, "consumed"), U32(op, "window")});
    } else {
      uint8_t cmd = f == "syn" ? smux::CmdSYN : f == "fin" ? smux::CmdFIN : f == "psh" ? smux::CmdPSH : smux::CmdNOP;
      smux::AppendFrame(out, v, cmd, sid, Payload(op));
    }
  } else if (f == "data") {
    yamux::AppendData(out, YamuxFlags(op), sid, Payload(op));
  } else {
    uint8_t t = f == "window" ? yamux::TypeWindowUpdate : f == "ping" ? yamux::TypePing : yamux::TypeGoAway;
    yamux::AppendControl(out, t, YamuxFlags(op), sid, U32(op, "value"));
  }
  return out;
}

json::array Scripts() {
  auto r = vt::Run({"/usr/bin/python3", MUX_FIXTURE_PY});
  EXPECT_EQ(r.status, 0) << r.err;
  return json::parse(r.out).as_array();
}

TEST(MuxFixture, OurWritersEmitTheScriptedBytes) {
  auto scripts = Scripts();
  ASSERT_EQ(scripts.size(), 12u);
  for (const auto& s : scripts) {
    SCOPED_TRACE(Str(s.at("name")));
    ScriptPad pad;
    for (const auto& n : s.at("pads").as_array()) pad.lengths.push_back(static_cast<size_t>(n.as_int64()));
    bool padding = s.at("padding").as_bool();
    auto proto = ParseProtocol(Str(s.at("protocol")));
    ASSERT_TRUE(proto.ok());
    std::vector<uint8_t> wire;
    if (Str(s.at("side")) == "client") AppendPreface(wire, *proto, padding, pad.source);
    PaddingWriter w(pad.source);
    for (const auto& op : s.at("ops").as_array()) {
      auto frame = Frame(s, op);
      if (padding) {
        w.Append(wire, frame);
      } else {
        wire.insert(wire.end(), frame.begin(), frame.end());
      }
    }
    EXPECT_EQ(wire, FromHex(Str(s.at("hex"))));
  }
}

TEST(MuxFixture, OurReadersTakeTheScriptedBytes) {
  for (const auto& s : Scripts()) {
    SCOPED_TRACE(Str(s.at("name")));
    auto wire = FromHex(Str(s.at("hex")));
    std::span<const uint8_t> in(wire);
    bool smux = Str(s.at("protocol")) == "smux";
    if (Str(s.at("side")) == "client") {
      Preface p;
      auto n = ParsePreface(in, p);
      ASSERT_TRUE(n.ok() && *n > 0);
      EXPECT_EQ(p.padding, s.at("padding").as_bool());
      EXPECT_EQ(p.protocol, smux ? Protocol::Smux : Protocol::Yamux);
      in = in.subspan(*n);
    }
    // Undo the padding, then read frames from what is left.
    std::vector<uint8_t> plain;
    PaddingReader pr;
    while (!in.empty()) {
      std::span<const uint8_t> data;
      auto n = s.at("padding").as_bool() ? pr.Take(in, data) : Result<size_t>(in.size());
      ASSERT_TRUE(n.ok() && *n > 0);
      if (!s.at("padding").as_bool()) data = in;
      plain.insert(plain.end(), data.begin(), data.end());
      in = in.subspan(*n);
    }
    std::span<const uint8_t> frames(plain);
    for (const auto& op : s.at("ops").as_array()) {
      std::string f = Str(op.at("frame"));
      SCOPED_TRACE(f);
      if (smux) {
        smux::Frame fr;
        auto n = smux::ParseFrame(frames, fr);
        ASSERT_TRUE(n.ok() && *n > 0) << (n.ok() ? "incomplete" : n.error().Message());
        EXPECT_EQ(fr.header.version, s.at("version").as_int64());
        EXPECT_EQ(fr.header.sid, U32(op, "sid"));
        if (f == "upd") {
          ASSERT_EQ(fr.header.cmd, smux::CmdUPD);
          auto u = smux::ParseUpdate(fr.payload);
          ASSERT_TRUE(u.ok());
          EXPECT_EQ(u->consumed, U32(op, "consumed"));
          EXPECT_EQ(u->window, U32(op, "window"));
        } else {
          uint8_t cmd = f == "syn" ? smux::CmdSYN : f == "fin" ? smux::CmdFIN : f == "psh" ? smux::CmdPSH : smux::CmdNOP;
          EXPECT_EQ(fr.header.cmd, cmd);
          CheckPayload(fr.payload, op);
        }
        frames = frames.subspan(*n);
      } else {
        yamux::Frame fr;
        auto n = yamux::ParseFrame(frames, fr);
        ASSERT_TRUE(n.ok() && *n > 0) << (n.ok() ? "incomplete" : n.error().Message());
        EXPECT_EQ(fr.header.flags, YamuxFlags(op));
        EXPECT_EQ(fr.header.sid, U32(op, "sid"));
        if (f == "data") {
          EXPECT_EQ(fr.header.type, yamux::TypeData);
          CheckPayload(fr.payload, op);
        } else {
          EXPECT_EQ(fr.header.type, f == "window" ? yamux::TypeWindowUpdate : f == "ping" ? yamux::TypePing : yamux::TypeGoAway);
          EXPECT_EQ(fr.header.length, U32(op, "value"));
        }
        frames = frames.subspan(*n);
      }
    }
    EXPECT_TRUE(frames.empty());
  }
}

}  // namespace
}  // namespace veltrane::transport::mux
