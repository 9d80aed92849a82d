#include "core/component/dhcp/dhcp.h"

#include <gtest/gtest.h>

namespace veltrane::dhcp {
namespace {

Message Offer(uint32_t xid, std::vector<uint8_t> dns, uint8_t type = MessageTypeOffer) {
  Message m;
  m.OpCode = OpBootReply;
  m.TransactionID = xid;
  m.YourIPAddr = netip::IPAddr::V4(10, 9, 0, 10);
  m.ClientHWAddr = {2, 0, 0, 0, 0, 1};
  m.Options[OptionMessageType] = {type};
  if (!dns.empty() || type == 0) m.Options[OptionDomainNameServer] = std::move(dns);
  return m;
}

TEST(Codec, DiscoveryOnTheWire) {
  std::vector<uint8_t> hw = {2, 0, 0, 0, 0, 1};
  auto d = NewDiscovery(hw);
  ASSERT_TRUE(d);
  auto wire = Encode(*d);
  EXPECT_EQ(wire.size(), 300u) << "padded for BOOTP relays";
  EXPECT_EQ(wire[0], OpBootRequest);
  EXPECT_EQ(wire[2], 6) << "hardware address length";
  EXPECT_EQ(wire[10] & 0x80, 0x80) << "broadcast flag";
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 236, wire.begin() + 240), (std::vector<uint8_t>{99, 130, 83, 99}));
  auto back = Decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->MessageType(), MessageTypeDiscover);
  EXPECT_EQ(back->TransactionID, d->TransactionID);
  EXPECT_EQ(back->ClientHWAddr, hw);
  EXPECT_EQ(back->Options[OptionParameterRequestList], (std::vector<uint8_t>{1, 3, 15, 6}));
  EXPECT_NE(NewDiscovery(hw)->TransactionID, d->TransactionID) << "random transaction ids";
  EXPECT_FALSE(NewDiscovery(std::vector<uint8_t>(17, 1)));
}

TEST(Codec, MalformedInput) {
  auto good = Encode(Offer(7, {10, 9, 0, 53}));
  std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(good.begin(), good.begin() + 239),  // no magic cookie
  };
  auto cookie = good;
  cookie[236] = 0;
  bad.push_back(cookie);
  auto hlen = good;
  hlen[2] = 17;
  bad.push_back(hlen);
  auto cut = std::vector<uint8_t>(good.begin(), good.begin() + 240);
  cut.push_back(OptionDomainNameServer);
  cut.push_back(8);  // longer than what follows
  cut.push_back(1);
  bad.push_back(cut);
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(Decode(bad[i])) << i;
}

TEST(Codec, LongOptionsSplitAndJoin) {
  Message m = Offer(1, {});
  m.Options[OptionDomainNameServer] = std::vector<uint8_t>(400, 7);
  auto back = Decode(Encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Options[OptionDomainNameServer].size(), 400u);
}

TEST(Offers, WhatEachDatagramMeans) {
  const uint32_t xid = 0x01020304;
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    std::optional<std::string> want;  // nullopt: skipped
  } cases[] = {
      {"another transaction", Encode(Offer(xid + 1, {10, 9, 0, 99})), std::nullopt},
      {"an ACK", Encode(Offer(xid, {10, 9, 0, 99}, MessageTypeAck)), std::nullopt},
      {"garbage", {1, 2, 3}, std::nullopt},
      {"two servers in order", Encode(Offer(xid, {10, 9, 0, 53, 10, 9, 0, 54})), "10.9.0.53,10.9.0.54"},
      {"no DNS option", Encode(Offer(xid, {})), "DNS option not found"},
      {"no whole address", Encode(Offer(xid, {10, 9})), ""},
  };
  for (const auto& c : cases) {
    auto got = ReadOffer(c.wire, xid);
    if (!c.want) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    std::string text;
    if (!*got) {
      text = got->error().Message();
    } else {
      for (const auto& ip : **got) {
        if (!text.empty()) text += ',';
        text += ip.String();
      }
    }
    EXPECT_EQ(text, *c.want) << c.what;
  }
}

}  // namespace
}  // namespace veltrane::dhcp
