#include "core/transport/shadowsocks/shadowstream/shadowstream.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <mutex>

namespace veltrane::transport::shadowsocks::shadowstream {
namespace {

using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

class RecordingConn : public ScriptedConn {
 public:
  using ScriptedConn::ScriptedConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      writes_.emplace_back(b.begin(), b.end());
    }
    co_return co_await ScriptedConn::Write(b);
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> writes_;
};

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + 1);
  return b;
}

struct Kind {
  const char* name;
  Result<CipherPtr> (*make)(std::span<const uint8_t>);
  size_t key, iv, largest;
};
const Kind kKinds[] = {
    {"aes-128-ctr", AESCTR, 16, 16, 65520},      {"aes-256-cfb", AESCFB, 32, 16, 65520},
    {"chacha20", ChaCha20, 32, 8, 65528},        {"chacha20-ietf", Chacha20IETF, 32, 12, 65524},
    {"xchacha20", Xchacha20, 32, 24, 65512},     {"rc4-md5", RC4MD5, 16, 16, 65520},
};

class ShadowStreamTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(ShadowStreamTest, IVThenPiecesOfOneBufferAndBackAgain) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto cipher = *k.make(std::vector<uint8_t>(k.key, 5));
    EXPECT_EQ(cipher->IVSize(), k.iv);
    auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
    auto c = std::make_shared<Conn>(sink, cipher);
    auto iv = c->ObtainWriteIV();
    ASSERT_TRUE(iv);
    EXPECT_EQ(*c->ObtainWriteIV(), *iv);
    EXPECT_TRUE(sink->Writes().empty());
    auto data = Bytes(2 * kBufferSize + 904);
    EXPECT_EQ(RunCo(io, c->Write(data)).n, data.size());
    auto w = sink->Writes();
    // The IV leaves in front of the first piece.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(w[0].begin(), w[0].begin() + long(iv->size())), *iv);
    EXPECT_EQ(w[0].size(), kBufferSize);
    EXPECT_EQ(w[1].size(), kBufferSize);
    EXPECT_EQ(w[2].size(), data.size() + iv->size() - 2 * kBufferSize);
    EXPECT_EQ(RunCo(io, c->Write({})).n, 0u);
    EXPECT_EQ(sink->Writes().size(), 3u);  // a later empty write sends nothing

    ScriptedConn::Options opt;
    opt.chunks = {3, 100, 7};  // the IV arrives in pieces
    auto peer = std::make_shared<Conn>(ScriptedConn::Make(io.get_executor(), sink->Written(), opt), cipher);
    std::vector<uint8_t> got, b(1500);
    for (;;) {
      auto r = RunCo(io, peer->Read(b));
      if (r.ec) {
        EXPECT_EQ(r.ec, make_error_code(NetErrc::eof));
        break;
      }
      got.insert(got.end(), b.begin(), b.begin() + long(r.n));
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(*RunCo(io, peer->ObtainReadIV()), *iv);
  }
}

TEST_F(ShadowStreamTest, EmptyFirstWriteSendsTheIV) {
  auto cipher = *Chacha20IETF(std::vector<uint8_t>(32, 1));
  auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
  auto c = std::make_shared<Conn>(sink, cipher);
  EXPECT_EQ(RunCo(io, c->Write({})).n, 0u);
  ASSERT_EQ(sink->Writes().size(), 1u);
  EXPECT_EQ(sink->Writes()[0].size(), 12u);
}

TEST_F(ShadowStreamTest, ShortIVIsUnexpectedEnd) {
  auto cipher = *AESCTR(std::vector<uint8_t>(16, 1));
  auto peer = std::make_shared<Conn>(ScriptedConn::Make(io.get_executor(), "12345"), cipher);
  std::vector<uint8_t> b(10);
  EXPECT_EQ(RunCo(io, peer->Read(b)).ec, make_error_code(NetErrc::unexpected_eof));
}

TEST_F(ShadowStreamTest, PacketLimits) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto cipher = *k.make(std::vector<uint8_t>(k.key, 5));
    std::vector<uint8_t> dst(65536);
    auto p = Pack(dst, Bytes(k.largest), *cipher);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 65536u);
    auto back = UnpackInplace(*p, *cipher);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), Bytes(k.largest));
    EXPECT_EQ(Pack(dst, Bytes(k.largest + 1), *cipher).error().Message(), "short buffer");
    std::vector<uint8_t> justIV(k.iv);
    EXPECT_TRUE(UnpackInplace(justIV, *cipher)->empty());
    std::vector<uint8_t> shorter(k.iv - 1);
    EXPECT_EQ(UnpackInplace(shorter, *cipher).error().Message(), "short packet");
  }
}

TEST(ShadowStreamCipherTest, KeySizes) {
  EXPECT_EQ(ChaCha20(std::vector<uint8_t>(16)).error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ(AESCFB(std::vector<uint8_t>(15)).error().Message(), "crypto/aes: invalid key size 15");
  EXPECT_TRUE(RC4MD5(std::vector<uint8_t>(3)));
}

}  // namespace
}  // namespace veltrane::transport::shadowsocks::shadowstream
