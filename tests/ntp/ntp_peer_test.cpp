// The clock service against chronyd (never touching the clock: -x) and a
// scripted server whose clock runs shifted.
#include "core/log/log.h"
#include "core/ntp/ntp.h"
#include "core/ntp/service.h"
#include "core/component/tls/x509.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <thread>

namespace veltrane::ntp {
namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;

// The log lines of the clock service, from subscription until drop.
class Lines {
 public:
  Lines() : sub_(*log::Subscribe()) {}
  ~Lines() { log::UnSubscribe(sub_); }
  // Waits for a line matching re; every line seen so far is kept.
  std::optional<std::string> WaitFor(const std::string& re, std::chrono::milliseconds limit = 10s) {
    std::regex r(re);
    for (const auto& l : seen_) {
      if (std::regex_search(l, r)) return l;
    }
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto ev = sub_->Pop(100ms);
      if (!ev) continue;
      seen_.push_back(ev->Payload);
      if (std::regex_search(ev->Payload, r)) return ev->Payload;
    }
    return std::nullopt;
  }
  int Count(const std::string& re) {
    std::regex r(re);
    int n = 0;
    while (auto ev = sub_->Pop(0ms)) seen_.push_back(ev->Payload);
    for (const auto& l : seen_) n += std::regex_search(l, r) ? 1 : 0;
    return n;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> seen_;
};

struct Stop {
  ~Stop() { ReCreateNTPService("", 0, "", nullptr, false); }
};

class Shifted {
 public:
  explicit Shifted(double shift) : port_(vt::FreePort()) {
    proc_.emplace(std::vector<std::string>{"python3", VELTRANE_NTP_RESPONDER, std::to_string(port_), std::to_string(shift)});
    // A busy machine may take seconds to start python.
    for (int i = 0; i < 1500 && !Ready(); ++i) std::this_thread::sleep_for(20ms);
  }
  bool Ready() const { return proc_->Output().find("ready") != std::string::npos; }
  std::string Server() const { return JoinServer("127.0.0.1", port_); }

 private:
  uint16_t port_;
  std::optional<vt::Process> proc_;
};

bool Near(std::chrono::nanoseconds got, std::chrono::nanoseconds want, std::chrono::nanoseconds slack = 250ms) {
  return std::chrono::abs(got - want) < slack;
}

TEST(NtpPeer, Chronyd) {
  if (!vt::HaveProgram("chronyd")) GTEST_SKIP() << "chronyd (package chrony) is not installed";
  vt::TempDir dir;
  const uint16_t port = vt::FreePort();
  dir.Write("chrony.conf", "port " + std::to_string(port) +
                               "\nbindaddress 127.0.0.1\nbindcmdaddress /\ncmdport 0\nallow 127.0.0.1\n"
                               "local stratum 8\npidfile " + dir.File("chronyd.pid") + "\n");
  // -x: the daemon never controls the clock.
  vt::Process chronyd({"chronyd", "-x", "-d", "-u", "root", "-f", dir.File("chrony.conf")});
  Lines lines;
  Stop stop;
  std::this_thread::sleep_for(300ms);
  ReCreateNTPService(JoinServer("127.0.0.1", port), 30, "", nullptr, false);
  EXPECT_TRUE(lines.WaitFor("^NTP service start, sync system time is false$"));
  auto measured = lines.WaitFor("^System clock is (behind|ahead of) NTP time by ", 15s);
  ASSERT_TRUE(measured) << chronyd.Errors();
  // The server serves this very clock: a few milliseconds at most.
  EXPECT_TRUE(Near(GetOffset(), 0ns, 50ms)) << *measured;
  EXPECT_EQ(lines.Count("Sync time failed"), 0);
}

TEST(NtpPeer, ShiftedServerAndRecreation) {
  Shifted ahead(90), behind(-45.5);
  ASSERT_TRUE(ahead.Ready() && behind.Ready());
  Lines lines;
  Stop stop;
  ReCreateNTPService(ahead.Server(), 30, "", nullptr, false);
  ASSERT_TRUE(lines.WaitFor("^System clock is behind NTP time by 1m(29\\.9|30\\.0)"));
  EXPECT_TRUE(Near(GetOffset(), 90s));
  EXPECT_TRUE(Near(Now() - std::chrono::system_clock::now(), 90s));

  // Re-applying with another server stops the first and measures at once.
  const int stops = lines.Count("^NTP service stop$"), starts = lines.Count("^NTP service start");
  ReCreateNTPService(behind.Server(), 30, "", nullptr, false);
  ASSERT_TRUE(lines.WaitFor("^System clock is ahead of NTP time by 45\\.[45]"));
  EXPECT_TRUE(Near(GetOffset(), -45500ms));
  EXPECT_EQ(lines.Count("^NTP service stop$"), stops + 1);
  EXPECT_EQ(lines.Count("^NTP service start, sync system time is false$"), starts + 1);
}

// A certificate valid only two to three days from now verifies once the
// service has learned a clock that far ahead: TLS reads the same offset.
TEST(NtpPeer, CertificateOfTheShiftedTime) {
  vt::TempDir dir;
  auto gen = vt::Run({"python3", "-c", R"(
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
key = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ntp.test")])
now = datetime.datetime.now(datetime.timezone.utc)
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(7).not_valid_before(now + datetime.timedelta(days=2))
        .not_valid_after(now + datetime.timedelta(days=3))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("ntp.test")]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256()))
sys.stdout.write(cert.public_bytes(serialization.Encoding.PEM).decode())
)"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  auto certs = tls::ParseCertificatesPEM(gen.out);
  ASSERT_EQ(certs.size(), 1u);
  auto roots = std::make_shared<tls::CertPool>();
  roots->AddCert(certs[0]);
  tls::VerifyOptions opts;
  opts.DNSName = "ntp.test";
  opts.Roots = roots;
  opts.CurrentTime = [] { return Now(); };

  Stop stop;
  ReCreateNTPService("", 0, "", nullptr, false);
  EXPECT_FALSE(tls::Verify(certs[0], opts));  // not yet valid by the system clock
  Shifted ahead(2.5 * 86400);
  ASSERT_TRUE(ahead.Ready());
  Lines lines;
  ReCreateNTPService(ahead.Server(), 30, "", nullptr, false);
  ASSERT_TRUE(lines.WaitFor("^System clock is behind NTP time by (59h59m|60h0m)"));
  auto v = tls::Verify(certs[0], opts);
  EXPECT_TRUE(v) << v.error().Message();
}

bool MaySetClock() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return true;  // unknown: assume it may
  return (data[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32))) != 0 ||
         prctl(PR_CAPBSET_READ, CAP_SYS_TIME) == 1;
}

// Run with CAP_SYS_TIME dropped (setpriv): the write fails, is logged once,
// and the measured offset is used all the same.
TEST(NtpWrite, WithoutTheRight) {
  // Never let this test set the machine's clock.
  if (MaySetClock()) GTEST_SKIP() << "CAP_SYS_TIME is held: run under setpriv --bounding-set=-sys_time";
  Shifted ahead(20);
  ASSERT_TRUE(ahead.Ready());
  Lines lines;
  Stop stop;
  ReCreateNTPService(ahead.Server(), 30, "", nullptr, true);
  EXPECT_TRUE(lines.WaitFor("^NTP service start, sync system time is true$"));
  auto failed = lines.WaitFor("^Write time to system: ");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("Operation not permitted"), std::string::npos) << *failed;
  EXPECT_TRUE(Near(GetOffset(), 20s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lines.Count("^Write time to system: "), 1);
  EXPECT_EQ(lines.Count("Sync system time success"), 0);
}

}  // namespace
}  // namespace veltrane::ntp
