#include "core/common/crypto/cipher.h"
#include "core/common/net/sync.h"
#include "core/transport/restls/restls.h"
#include "core/transport/restls/wire.h"
#include "core/transport/shadowtls/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace veltrane::transport::restls {
namespace {

constexpr int kMaxLen = int(wire::kMaxPayload);

// A number of the script: digits only, at most max.
bool Number(std::string_view s, int max, int& out) {
  if (s.empty() || s.size() > 6) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0 && out <= max;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

uint32_t Random32() {
  uint32_t v = 0;
  crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

// The payload length of a record that a line shapes.
size_t LineLength(const ScriptLine& l) {
  int len = l.Len;
  if (l.Spread > 0) {
    const int r = int(Random32() % uint32_t(l.Symmetric ? 2 * l.Spread + 1 : l.Spread + 1));
    len += l.Symmetric ? r - l.Spread : r;
  }
  return size_t(std::clamp(len, int(wire::kOverhead), kMaxLen));
}

}  // namespace

const std::string& DefaultScript() {
  static const std::string s = "300?100<1,400~100,350~100,600~100,300~200,300~100";
  return s;
}

Result<Script> ParseScript(std::string_view text) {
  if (Trim(text).empty()) text = DefaultScript();
  Script out;
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    const std::string_view raw = text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const std::string_view item = Trim(raw);
    auto bad = [&](std::string_view why) {
      return Error::Format("restls: invalid script item \"{}\": {}", item, why);
    };
    if (item.empty()) return bad("empty item");
    ScriptLine l;
    std::string_view rest = item;
    const size_t lt = rest.find('<');
    if (lt != std::string_view::npos) {
      if (!Number(rest.substr(lt + 1), 255, l.Answers)) return bad("answers after '<' must be 0 to 255");
      rest = rest.substr(0, lt);
    }
    const size_t sep = rest.find_first_of("~?");
    if (sep != std::string_view::npos) {
      l.Symmetric = rest[sep] == '~';
      if (!Number(rest.substr(sep + 1), kMaxLen, l.Spread)) return bad("random range must be 0 to 16384");
      rest = rest.substr(0, sep);
    }
    if (!Number(rest, kMaxLen, l.Len) || l.Len == 0) return bad("length must be 1 to 16384");
    out.push_back(l);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

struct Restls::State {
  Role role;
  const wire::Key* readKey = nullptr;
  const wire::Key* writeKey = nullptr;
  uint64_t readSeq = 0;
  uint64_t writeSeq = 0;
  bool tagged = false;  // a record of the peer's has verified
  std::vector<uint8_t> pending;
  size_t pendingOff = 0, pendingEnd = 0;
  net::AsyncMutex writeMu;
  std::vector<uint8_t> out;

  explicit State(Role r) : role(std::move(r)) {
    readKey = role.client ? &role.keys.s2c : &role.keys.c2s;
    writeKey = role.client ? &role.keys.c2s : &role.keys.s2c;
  }
  // The next record's shape: its data limit and padding for n bytes of
  // data waiting (0 for an answer), and its command.
  void Seal(std::span<const uint8_t> data, bool answer, size_t& used) {
    uint8_t cmd = wire::kData, arg = 0;
    size_t room = wire::kMaxData, len = 0;
    const bool scripted = writeSeq < role.script.size();
    if (scripted) {
      const ScriptLine& l = role.script[size_t(writeSeq)];
      len = LineLength(l);
      room = len - wire::kOverhead;
      if (role.client && l.Answers > 0) {
        cmd = wire::kAnswer;
        arg = uint8_t(l.Answers);
      }
    } else if (answer) {
      len = wire::kOverhead + Random32() % 256;
    }
    used = answer ? 0 : std::min(room, data.size());
    size_t total = std::max(len, wire::kOverhead + used);
    // The script's lengths are exact; the minimum is for the records after it.
    if (!scripted) total = std::max(total, size_t(std::clamp(role.minRecordLen, 0, kMaxLen)));
    wire::Seal(*writeKey, writeSeq++, cmd, arg, data.first(used), total - wire::kOverhead - used, out);
  }
};

Restls::Restls(net::ConnPtr raw, Role role) : WrapperConnT(std::move(raw)), s_(std::make_unique<State>(std::move(role))) {}
Restls::~Restls() = default;

asio::awaitable<std::error_code> Restls::SendAnswers(int n) {
  if (auto ec = co_await s_->writeMu.Lock()) co_return ec;
  net::AsyncLockGuard guard(s_->writeMu);
  s_->out.clear();
  for (int i = 0; i < n; ++i) {
    size_t used = 0;
    s_->Seal({}, true, used);
  }
  auto r = co_await conn_->Write(s_->out);
  co_return r.ec;
}

asio::awaitable<std::error_code> Restls::Accept(std::vector<uint8_t> record, size_t offset, size_t length, int answers) {
  s_->tagged = true;
  s_->readSeq = 1;
  s_->pending = std::move(record);
  s_->pendingOff = offset;
  s_->pendingEnd = offset + length;
  if (answers > 0) co_return co_await SendAnswers(answers);
  co_return std::error_code();
}

asio::awaitable<net::IoResult> Restls::Read(std::span<uint8_t> b) {
  State& s = *s_;
  while (s.pendingOff >= s.pendingEnd) {
    auto rec = co_await shadowtls::readFrame(*conn_);
    if (!rec) co_return net::IoResult{0, rec.error().Code()};
    auto o = wire::Open(*s.readKey, s.readSeq, *rec);
    if (!o) {
      // What the real site sent after the handshake (tickets, its first
      // application data) reaches the client before our server's records.
      if (s.role.client && !s.tagged) continue;
      co_return net::IoResult{0, make_error_code(Errc::auth_failed)};
    }
    ++s.readSeq;
    s.tagged = true;
    if (!s.role.client && o->cmd == wire::kAnswer && o->arg > 0) {
      if (auto ec = co_await SendAnswers(o->arg)) co_return net::IoResult{0, ec};
    }
    s.pending = std::move(*rec);
    s.pendingOff = o->offset;
    s.pendingEnd = o->offset + o->length;
  }
  const size_t n = std::min(b.size(), s.pendingEnd - s.pendingOff);
  std::copy_n(s.pending.begin() + long(s.pendingOff), n, b.begin());
  s.pendingOff += n;
  co_return net::IoResult{n, {}};
}

asio::awaitable<net::IoResult> Restls::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return net::IoResult{0, {}};
  State& s = *s_;
  if (auto ec = co_await s.writeMu.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard guard(s.writeMu);
  s.out.clear();
  for (size_t at = 0; at < b.size();) {
    size_t used = 0;
    s.Seal(b.subspan(at), false, used);
    at += used;
    if (s.out.size() >= 4 * wire::kMaxPayload && at < b.size()) {
      auto r = co_await conn_->Write(s.out);
      if (r.ec) co_return net::IoResult{0, r.ec};
      s.out.clear();
    }
  }
  auto r = co_await conn_->Write(s.out);
  if (r.ec) co_return net::IoResult{0, r.ec};
  co_return net::IoResult{b.size(), {}};
}

}  // namespace veltrane::transport::restls
