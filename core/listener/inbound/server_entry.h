// The frame of a listeners entry that runs one protocol server: the server
// record built by the constructor, the server's New at Listen, its address
// list joined by "," as Address, and its Close.
//
// A new protocol server is one directory (its New returns a
// MultiAddrListener) and a file here with its option record, the
// conversion to the server record, and one registration line.
#pragma once

#include "core/listener/base/multi.h"
#include "core/listener/inbound/base.h"
#include "core/log/log.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::listener::inbound {

template <typename Option, typename Record>
class ServerEntry : public constant::InboundListener {
 public:
  using Start = std::function<Result<MultiAddrListenerPtr>(const constant::InboundListenConfig* lc, const Record& r,
                                                           constant::TunnelPtr tunnel,
                                                           adapter::inbound::Additions additions)>;
  ServerEntry(std::shared_ptr<Option> option, Base base, Record record, Start start, const char* label)
      : option_(std::move(option)), base_(std::move(base)), record_(std::move(record)), start_(std::move(start)),
        label_(label) {}

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return option_; }
  const Record& ServerRecord() const { return record_; }

  std::string Address() const override {
    if (!server_) return "";
    std::vector<std::string> out;
    for (const auto& a : server_->AddrList()) out.push_back(a.String());
    return fmt::format("{}", fmt::join(out, ","));
  }
  Error Listen(constant::TunnelPtr tunnel) override {
    auto s = start_(base_.ListenConfig(), record_, std::move(tunnel), base_.Additions());
    if (!s) return s.error();
    server_ = std::move(*s);
    log::Infoln(fmt::runtime(label_), Name(), Address());
    return {};
  }
  Error Close() override { return server_ ? server_->Close() : Error(); }

 private:
  std::shared_ptr<Option> option_;
  Base base_;
  Record record_;
  Start start_;
  const char* label_;
  MultiAddrListenerPtr server_;
};

// The constructor of an entry: the base, the server record on its listen
// text, and newServer(WorkerExecutors(), lc, record, tunnel, additions)
// at Listen, logged with label.
template <typename Record>
using NewServerFunc = Result<MultiAddrListenerPtr> (*)(const Executors&, const constant::InboundListenConfig*,
                                                       const Record&, constant::TunnelPtr,
                                                       adapter::inbound::Additions);
template <typename Option, typename Record>
Result<std::shared_ptr<ServerEntry<Option, Record>>> NewServerEntry(std::shared_ptr<Option> option,
                                                                    NewServerFunc<Record> newServer,
                                                                    const char* label) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  auto record = option->Server(b->RawAddress());
  return std::make_shared<ServerEntry<Option, Record>>(
      std::move(option), std::move(*b), std::move(record),
      [newServer](const constant::InboundListenConfig* lc, const Record& r, constant::TunnelPtr t,
                  adapter::inbound::Additions a) { return newServer(WorkerExecutors(), lc, r, std::move(t), std::move(a)); },
      label);
}

// An entry's JSON: the server record's text carries every field after the
// base ones.
template <typename Option>
void WriteServerRecord(const Option& option, boost::json::object& o) {
  auto v = boost::json::parse(option.Server("").String()).as_object();
  v.erase("Enable");
  v.erase("Listen");
  for (auto& [k, val] : v) o[k] = std::move(val);
}

}  // namespace veltrane::listener::inbound
