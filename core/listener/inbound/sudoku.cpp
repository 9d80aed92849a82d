// The sudoku entry: its option record turned into the sudoku server
// record (trimmed path root and fallback, the httpmask block over the flat
// keys), checked as the servers will check it, and one sudoku server per
// listen address at Listen. Addresses that fail are reported together; the
// servers that started stay until Close.
#include "core/listener/inbound/base.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/common/utils/utils.h"
#include "core/listener/sudoku/sudoku.h"

namespace veltrane::listener::inbound {

struct SudokuHTTPMaskOption {
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;
  static void Describe(structure::Record<SudokuHTTPMaskOption>& r) {
    r.Field("Disable", &SudokuHTTPMaskOption::Disable, R"(inbound:"disable,omitempty")");
    r.Field("Mode", &SudokuHTTPMaskOption::Mode, R"(inbound:"mode,omitempty")");
    r.Field("PathRoot", &SudokuHTTPMaskOption::PathRoot, R"(inbound:"path-root,omitempty")");
  }
};

struct SudokuOption final : OptionRecord, config::SudokuSettings {
  BaseOption base;
  std::optional<SudokuHTTPMaskOption> HTTPMaskOptions;
  MuxOptionRecord MuxOption;
  static void Describe(structure::Record<SudokuOption>& r) {
    using O = SudokuOption;
    r.Embed("BaseOption", &O::base);
    r.Field("Key", &O::Key, R"(inbound:"key,omitempty")");
    r.Field("AEADMethod", &O::AEADMethod, R"(inbound:"aead-method,omitempty")");
    r.Field("PaddingMin", &O::PaddingMin, R"(inbound:"padding-min,omitempty")");
    r.Field("PaddingMax", &O::PaddingMax, R"(inbound:"padding-max,omitempty")");
    r.Field("TableType", &O::TableType, R"(inbound:"table-type,omitempty")");
    r.Field("HandshakeTimeoutSecond", &O::HandshakeTimeoutSecond, R"(inbound:"handshake-timeout,omitempty")");
    r.Field("EnablePureDownlink", &O::EnablePureDownlink, R"(inbound:"enable-pure-downlink,omitempty")");
    r.Field("CustomTable", &O::CustomTable, R"(inbound:"custom-table,omitempty")");
    r.Field("CustomTables", &O::CustomTables, R"(inbound:"custom-tables,omitempty")");
    r.Field("DisableHTTPMask", &O::DisableHTTPMask, R"(inbound:"disable-http-mask,omitempty")");
    r.Field("HTTPMaskMode", &O::HTTPMaskMode, R"(inbound:"http-mask-mode,omitempty")");
    r.Field("PathRoot", &O::PathRoot, R"(inbound:"path-root,omitempty")");
    r.Field("Fallback", &O::Fallback, R"(inbound:"fallback,omitempty")");
    r.Field("HTTPMaskOptions", &O::HTTPMaskOptions, R"(inbound:"httpmask,omitempty")");
    r.Field("MuxOption", &O::MuxOption, R"(inbound:"mux-option,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::SudokuServer Server(std::string listen) const;
};

namespace {

// A key of blanks would make a public shared secret: refused like none.
bool KeyMissing(std::string_view key) { return utils::TrimSpace(key).empty(); }

class SudokuEntry final : public constant::InboundListener {
 public:
  SudokuEntry(std::shared_ptr<SudokuOption> option, Base base, config::SudokuServer record)
      : option_(std::move(option)), base_(std::move(base)), record_(std::move(record)) {}

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return option_; }
  const config::SudokuServer& ServerRecord() const { return record_; }

  std::string Address() const override {
    std::vector<std::string> out;
    for (const auto& l : servers_) {
      auto addrs = l->AddrList();
      out.push_back(addrs.empty() ? std::string() : addrs.front().String());
    }
    return fmt::format("{}", fmt::join(out, ","));
  }

  Error Listen(constant::TunnelPtr tunnel) override {
    if (KeyMissing(record_.Key)) return Error::New("sudoku inbound requires key");
    std::vector<Error> failed;
    for (const auto& addr : SplitListen(record_.Listen)) {
      config::SudokuServer r = record_;
      r.Listen = addr;
      auto s = sudoku::New(WorkerExecutors(), base_.ListenConfig(), r, tunnel, base_.Additions());
      if (!s) {
        failed.push_back(s.error());
        continue;
      }
      servers_.push_back(std::move(*s));
    }
    if (!failed.empty()) return Error::Join(failed);
    log::Infoln("Sudoku[{}] inbound listening at: {}", Name(), Address());
    return {};
  }

  Error Close() override {
    std::vector<Error> failed;
    for (const auto& l : servers_) {
      if (auto e = l->Close()) failed.push_back(e);
    }
    if (failed.empty()) return {};
    return Error::Join(failed);
  }

 private:
  std::shared_ptr<SudokuOption> option_;
  Base base_;
  config::SudokuServer record_;
  std::vector<MultiAddrListenerPtr> servers_;
};

Result<std::shared_ptr<SudokuEntry>> NewSudoku(std::shared_ptr<SudokuOption> option) {
  // Before the base: nothing else is looked at without a key.
  if (KeyMissing(option->Key)) return Error::New("sudoku inbound requires key");
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  auto record = option->Server(b->RawAddress());
  // Settings no client could pass fail the check, not every client later.
  if (auto p = sudoku::BuildProtocolConfig(record); !p) return p.error();
  return std::make_shared<SudokuEntry>(std::move(option), std::move(*b), std::move(record));
}

}  // namespace

config::SudokuServer SudokuOption::Server(std::string listen) const {
  config::SudokuServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  static_cast<config::SudokuSettings&>(s) = *this;
  s.PathRoot = std::string(utils::TrimSpace(PathRoot));
  s.Fallback = std::string(utils::TrimSpace(Fallback));
  s.MuxOption = MuxOption.Build();
  if (HTTPMaskOptions) {
    s.DisableHTTPMask = HTTPMaskOptions->Disable;
    if (!HTTPMaskOptions->Mode.empty()) s.HTTPMaskMode = HTTPMaskOptions->Mode;
    if (!utils::TrimSpace(HTTPMaskOptions->PathRoot).empty()) {
      s.PathRoot = std::string(utils::TrimSpace(HTTPMaskOptions->PathRoot));
    }
  }
  return s;
}

void SudokuOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "sudoku", MakeInbound<SudokuOption>(NewSudoku));

}  // namespace veltrane::listener::inbound
