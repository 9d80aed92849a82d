#include "core/common/errors/error.h"

namespace veltrane {
namespace {

class NetCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "veltrane.net"; }
  std::string message(int ev) const override {
    switch (static_cast<NetErrc>(ev)) {
      case NetErrc::timeout: return "i/o timeout";
      case NetErrc::eof: return "EOF";
      case NetErrc::unexpected_eof: return "unexpected EOF";
      case NetErrc::closed: return "use of closed network connection";
      case NetErrc::closed_pipe: return "io: read/write on closed pipe";
      case NetErrc::short_buffer: return "short buffer";
      case NetErrc::buffer_full: return "bufio: buffer full";
      case NetErrc::negative_count: return "bufio: negative count";
      case NetErrc::not_supported: return "operation not supported";
      case NetErrc::no_progress: return "multiple Read calls return no data or error";
    }
    return "unknown network error";
  }
};

const std::string kEmpty;

}  // namespace

const std::error_category& NetCategory() noexcept {
  static const NetCategoryImpl cat;
  return cat;
}

std::error_code make_error_code(NetErrc e) noexcept { return {static_cast<int>(e), NetCategory()}; }

bool IsTimeoutCode(const std::error_code& ec) noexcept {
  return ec == NetErrc::timeout || ec == std::errc::timed_out;
}

bool IsEOFCode(const std::error_code& ec) noexcept {
  return ec == NetErrc::eof;
}

Error::Error(std::error_code ec) {
  if (ec) rep_ = std::make_shared<const Rep>(Rep{ec.message(), ec, {}});
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), {}, {}}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  Rep r{std::move(text), {}, {}};
  if (cause.rep_) r.causes.push_back(cause.rep_);
  return Error(std::make_shared<const Rep>(std::move(r)));
}

Error Error::WithCauses(std::string text, const std::vector<Error>& causes) {
  Rep r{std::move(text), {}, {}};
  for (const auto& c : causes) {
    if (c.rep_) r.causes.push_back(c.rep_);
  }
  return Error(std::make_shared<const Rep>(std::move(r)));
}

Error Error::Join(const std::vector<Error>& errs) {
  Rep r;
  for (const auto& e : errs) {
    if (!e) continue;
    if (!r.text.empty()) r.text += '\n';
    r.text += e.Message();
    r.causes.push_back(e.rep_);
  }
  if (r.causes.empty()) return {};
  return Error(std::make_shared<const Rep>(std::move(r)));
}

const std::string& Error::Message() const noexcept { return rep_ ? rep_->text : kEmpty; }

std::error_code Error::Code() const noexcept {
  for (const Rep* r = rep_.get(); r != nullptr;) {
    if (r->code) return r->code;
    r = r->causes.empty() ? nullptr : r->causes.front().get();
  }
  return {};
}

Error Error::Cause() const {
  if (!rep_ || rep_->causes.empty()) return {};
  return Error(rep_->causes.front());
}

bool Error::Matches(const Rep* r, const Rep* target, const std::error_code* ec) noexcept {
  if (r == nullptr) return false;
  if (target != nullptr && r == target) return true;
  if (ec != nullptr && r->code && r->code == *ec) return true;
  for (const auto& c : r->causes) {
    if (Matches(c.get(), target, ec)) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const noexcept {
  if (!target.rep_) return !rep_;
  if (target.rep_->code && target.rep_->causes.empty()) {
    // A plain code error matches any error carrying the same code.
    return Matches(rep_.get(), target.rep_.get(), &target.rep_->code);
  }
  return Matches(rep_.get(), target.rep_.get(), nullptr);
}

bool Error::Is(const std::error_code& ec) const noexcept { return Matches(rep_.get(), nullptr, &ec); }

bool Error::IsTimeout() const noexcept {
  for (const Rep* r = rep_.get(); r != nullptr;) {
    if (r->code && IsTimeoutCode(r->code)) return true;
    // Follow every branch: a joined error is a timeout when any part is.
    for (size_t i = 1; i < r->causes.size(); ++i) {
      if (Error(r->causes[i]).IsTimeout()) return true;
    }
    r = r->causes.empty() ? nullptr : r->causes.front().get();
  }
  return false;
}

}  // namespace veltrane
