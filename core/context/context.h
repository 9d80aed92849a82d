// The records that carry one connection or one DNS query through the
// engine: the tunnel makes a ConnContext for every stream connection it
// handles, the DNS server a DNSContext for every query.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/bufconn.h"
#include "core/common/utils/uuid.h"
#include "core/constant/metadata.h"

#include <memory>
#include <mutex>
#include <string>

namespace veltrane::context {

class ConnContext {
 public:
  const utils::UUID& ID() const { return id_; }
  const constant::MetadataPtr& Metadata() const { return metadata_; }
  // The connection, always a BufferedConn, so the tunnel can peek and sniff.
  const std::shared_ptr<net::BufferedConn>& Conn() const { return conn_; }

 private:
  friend std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr, constant::MetadataPtr);
  ConnContext(utils::UUID id, constant::MetadataPtr m, std::shared_ptr<net::BufferedConn> c)
      : id_(id), metadata_(std::move(m)), conn_(std::move(c)) {}
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::shared_ptr<net::BufferedConn> conn_;
};

// A fresh random id; a connection that already is a BufferedConn is used as it is.
std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

// Labels of how the DNS server produced an answer.
inline constexpr std::string_view DNSTypeHost = "host";
inline constexpr std::string_view DNSTypeFakeIP = "fakeip";
inline constexpr std::string_view DNSTypeRaw = "raw";

// One DNS query's context: the request's cancellation context (its
// deadline, end and values), an id, and a label the handlers set.
class DNSContext {
 public:
  explicit DNSContext(Context::Ptr ctx) : ctx_(std::move(ctx)) {}

  // Drawn on first use: a query's answer rarely asks for it, and drawing
  // one costs a turn of the random generator on every query.
  const utils::UUID& ID() const {
    std::call_once(idOnce_, [this] { id_ = utils::NewUUIDV4(); });
    return id_;
  }
  // Written only by the task handling the query.
  void SetType(std::string tp) { tp_ = std::move(tp); }
  const std::string& Type() const { return tp_; }

  const Context::Ptr& Ctx() const { return ctx_; }
  std::optional<Context::Clock::time_point> Deadline() const { return ctx_->Deadline(); }
  bool Done() const { return ctx_->Done(); }
  Error Err() const { return ctx_->Err(); }
  std::shared_ptr<const void> Value(const void* key) const { return ctx_->Value(key); }

 private:
  Context::Ptr ctx_;
  mutable std::once_flag idOnce_;
  mutable utils::UUID id_;
  std::string tp_;
};

// The DNS server makes one per query; the message itself is not kept.
std::shared_ptr<DNSContext> NewDNSContext(Context::Ptr ctx);

}  // namespace veltrane::context
