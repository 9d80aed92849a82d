#include "core/transport/mux/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::transport::mux {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

// Padding of a fixed length, filled with 0xee.
PadSource Fixed(size_t n) {
  return {[n](size_t lo, size_t hi) { return std::clamp(n, lo, hi); },
          [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xee); }};
}

TEST(MuxProtocol, NamesAndDefault) {
  EXPECT_EQ(*ParseProtocol(""), Protocol::H2Mux);
  EXPECT_EQ(*ParseProtocol("smux"), Protocol::Smux);
  EXPECT_EQ(*ParseProtocol("yamux"), Protocol::Yamux);
  EXPECT_EQ(*ParseProtocol("h2mux"), Protocol::H2Mux);
  auto q = ParseProtocol("quic");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "unknown protocol: quic");
}

TEST(MuxPreface, PlainAndPadded) {
  std::vector<uint8_t> plain;
  AppendPreface(plain, Protocol::Yamux, false);
  EXPECT_EQ(plain, Bytes({0, 1}));

  auto pad = Fixed(300);
  std::vector<uint8_t> padded;
  AppendPreface(padded, Protocol::Smux, true, pad);
  ASSERT_EQ(padded.size(), 5u + 300);
  EXPECT_EQ(std::vector<uint8_t>(padded.begin(), padded.begin() + 5), Bytes({1, 0, 1, 0x01, 0x2c}));

  // The reader waits for the whole padding, then takes exactly the preface.
  padded.push_back(0x42);
  Preface p;
  auto n = ParsePreface(std::span(padded).first(100), p);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  n = ParsePreface(padded, p);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 305u);
  EXPECT_TRUE(p.padding);
  EXPECT_EQ(p.protocol, Protocol::Smux);

  // Version 1 may also say padding is off.
  n = ParsePreface(Bytes({1, 2, 0}), p);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_FALSE(p.padding);
}

TEST(MuxPreface, Refused) {
  struct Case {
    std::vector<uint8_t> in;
    const char* text;
  } cases[] = {
      {Bytes({2, 0}), "mux: unknown session version: 2"},
      {Bytes({0, 3}), "unknown protocol: 3"},
      {Bytes({1, 0, 2}), "mux: invalid padding flag 2"},
  };
  for (const auto& c : cases) {
    Preface p;
    auto r = ParsePreface(c.in, p);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(MuxPadding, SixteenWritesAreRecordsThenPlain) {
  auto pad = Fixed(3);
  PaddingWriter w(pad);
  std::vector<uint8_t> wire;
  std::vector<uint8_t> sent;
  for (int i = 0; i < 18; ++i) {
    std::vector<uint8_t> data(static_cast<size_t>(i), static_cast<uint8_t>(i));
    sent.insert(sent.end(), data.begin(), data.end());
    w.Append(wire, data);
  }
  EXPECT_FALSE(w.Active());
  // Record 0 is empty data with 3 bytes of padding.
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 7), Bytes({0, 0, 0, 3, 0xee, 0xee, 0xee}));
  // 16 records of 4 + i + 3 bytes, then 16 and 17 plain bytes.
  size_t records = 0;
  for (int i = 0; i < 16; ++i) records += 7 + i;
  EXPECT_EQ(wire.size(), records + 16 + 17);

  // Fed one byte more at a time, the reader gives back what was written.
  PaddingReader r;
  std::vector<uint8_t> got;
  size_t pos = 0;
  for (size_t end = 0; end <= wire.size(); ++end) {
    while (pos < end) {
      std::span<const uint8_t> data;
      auto n = r.Take(std::span(wire).subspan(pos, end - pos), data);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      got.insert(got.end(), data.begin(), data.end());
      pos += *n;
    }
  }
  EXPECT_FALSE(r.Active());
  EXPECT_EQ(got, sent);
}

TEST(MuxPadding, LongWriteIsCutIntoRecords) {
  auto pad = Fixed(0);
  PaddingWriter w(pad);
  std::vector<uint8_t> data(70000, 7);
  std::vector<uint8_t> wire;
  w.Append(wire, data);
  ASSERT_EQ(wire.size(), 4 + 65535 + 4 + (70000 - 65535));
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 4), Bytes({0xff, 0xff, 0, 0}));
  EXPECT_EQ(wire[4 + 65535], (70000 - 65535) >> 8);
  EXPECT_EQ(wire[4 + 65535 + 1], (70000 - 65535) & 0xff);
}

TEST(MuxStreamRequest, RoundTripAndErrors) {
  auto dest = socks5::AddrFromName("example.com", 443);
  ASSERT_TRUE(dest.ok());
  std::vector<uint8_t> out;
  AppendStreamRequest(out, FlagUDP | FlagPacketAddr, *dest);
  ASSERT_EQ(out.size(), 2 + dest->size());
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 3);
  out.push_back('d');  // early data stays for the stream
  StreamRequest req;
  for (size_t i = 0; i < out.size() - 1; ++i) {
    auto n = ParseStreamRequest(std::span(out).first(i), req);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u) << i;
  }
  auto n = ParseStreamRequest(out, req);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, out.size() - 1);
  EXPECT_EQ(req.flags, FlagUDP | FlagPacketAddr);
  EXPECT_EQ(socks5::String(req.destination), "example.com:443");

  // An unknown address type fails at once instead of waiting for more.
  auto bad = ParseStreamRequest(Bytes({0, 0, 9}), req);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(socks5::ErrAddressInvalid));
}

TEST(MuxStatus, OkErrorAndLimits) {
  std::vector<uint8_t> out;
  AppendStatusOK(out);
  AppendStatusError(out, std::string(200, 'e'));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), Bytes({0, 1, 0xc8, 0x01}));
  StreamStatus st;
  auto n = ParseStatus(out, st);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(st.ok);
  n = ParseStatus(std::span(out).subspan(1), st);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u + 200);
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.error, std::string(200, 'e'));

  // A long text is cut to the limit the reader takes.
  std::vector<uint8_t> longer;
  AppendStatusError(longer, std::string(5000, 'x'));
  n = ParseStatus(longer, st);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(st.error.size(), MaxStatusText);

  struct Case {
    std::vector<uint8_t> in;
    const char* text;
  } cases[] = {
      {Bytes({2}), "mux: invalid stream status 2"},
      {Bytes({1, 0x81, 0x81, 0x01}), "mux: stream status text length too long"},
      {Bytes({1, 0x81, 0x08}), "mux: stream status text of 1025 bytes"},
  };
  for (const auto& c : cases) {
    auto r = ParseStatus(c.in, st);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(MuxDatagram, PlainAndAddressed) {
  auto to = socks5::AddrFromName("10.0.0.1", 53);
  ASSERT_TRUE(to.ok());
  std::vector<uint8_t> payload{1, 2, 3};
  std::vector<uint8_t> out;
  ASSERT_FALSE(AppendDatagram(out, {}, payload));
  ASSERT_FALSE(AppendDatagram(out, *to, payload));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), Bytes({0, 3, 1, 2, 3}));

  Datagram d;
  auto n = ParseDatagram(out, false, d);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5u);
  EXPECT_TRUE(d.address.empty());
  n = ParseDatagram(std::span(out).subspan(5), true, d);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, to->size() + 5);
  EXPECT_EQ(socks5::String(d.address), socks5::String(*to));
  EXPECT_EQ(std::vector<uint8_t>(d.payload.begin(), d.payload.end()), payload);

  // Incomplete is 0, never a partial datagram.
  n = ParseDatagram(std::span(out).first(4), false, d);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  std::vector<uint8_t> big(0x10000);
  EXPECT_TRUE(AppendDatagram(out, {}, big));
}

}  // namespace
}  // namespace veltrane::transport::mux
