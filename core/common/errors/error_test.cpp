#include "core/common/errors/error.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(Error(std::error_code{}));
}

TEST(Error, WrapReadsPrefixColonCause) {
  Error base = Error::New("auth failed");
  Error w = Error::Wrap("handshake read failed", base);
  EXPECT_EQ(w.Message(), "handshake read failed: auth failed");
  EXPECT_TRUE(w.Is(base));
  EXPECT_FALSE(w.Is(Error::New("auth failed"))) << "identity, not text, decides";
  EXPECT_EQ(w.Cause(), base);
}

TEST(Error, CodesMatchThroughWrapping) {
  Error io(NetErrc::timeout);
  Error w = Error::Wrap("dial", Error::Wrap("inner", io));
  EXPECT_TRUE(w.IsTimeout());
  EXPECT_TRUE(w.Is(NetErrc::timeout));
  EXPECT_TRUE(w.Is(Error(NetErrc::timeout))) << "a fresh code error matches by code";
  EXPECT_FALSE(w.Is(NetErrc::eof));
  EXPECT_EQ(w.Code(), make_error_code(NetErrc::timeout));
  EXPECT_EQ(io.Message(), "i/o timeout");
}

TEST(Error, JoinListsOnePerLineAndMatchesAny) {
  Error a = Error::New("a"), b(NetErrc::timeout);
  Error j = Error::Join({a, Error(), b});
  EXPECT_EQ(j.Message(), "a\ni/o timeout");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(j.IsTimeout());
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(Error, WithCausesStandsForEach) {
  Error sentinel = Error::New("dropped"), cause(NetErrc::closed);
  Error e = Error::WithCauses("dropped: closed", {cause, sentinel});
  EXPECT_EQ(e.Message(), "dropped: closed");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_TRUE(e.Is(NetErrc::closed));
  EXPECT_EQ(e.Cause(), cause);
  EXPECT_EQ(e.Code(), make_error_code(NetErrc::closed));
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "x");
  EXPECT_EQ(fmt::format("{}", bad.error()), "x");
}

}  // namespace
}  // namespace veltrane
