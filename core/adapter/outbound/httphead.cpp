#include "core/adapter/outbound/httphead.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include <cstring>

namespace veltrane::adapter::outbound {

namespace http = boost::beast::http;

asio::awaitable<Result<ResponseHead>> ReadResponseHead(net::Conn& c, buf::Buffer& b) {
  if (b.Cap() < kResponseReadAhead) {
    buf::Buffer fresh = buf::Buffer::NewSize(kResponseReadAhead);
    fresh.Write(b.Bytes());
    b = std::move(fresh);
  }
  http::response_parser<http::empty_body> p;
  p.skip(true);  // these responses have no body
  for (;;) {
    if (b.Len() > 0) {
      boost::system::error_code ec;
      size_t used = p.put(asio::buffer(b.Bytes().data(), b.Len()), ec);
      if (ec && ec != http::error::need_more) {
        co_return Error::New(fmt::format("malformed HTTP response: {}", ec.message()));
      }
      b.Advance(used);
      if (p.is_header_done()) {
        ResponseHead h;
        h.Status = p.get().result_int();
        auto reason = p.get().reason();
        h.Reason.assign(reason.data(), reason.size());
        co_return h;
      }
    }
    // The parser takes the head only once it is complete: make room behind
    // what is held and read more.
    if (b.Start() > 0) {
      const size_t n = b.Len();
      std::memmove(b.Bytes().data() - b.Start(), b.Bytes().data(), n);
      b.Resize(0, n);
    }
    if (b.IsFull()) co_return Error::New("malformed HTTP response: header too long");
    auto r = co_await c.Read(b.FreeBytes());
    if (r.ec) {
      if (r.ec == NetErrc::eof) co_return Error(make_error_code(NetErrc::unexpected_eof));
      co_return Error(r.ec);
    }
    b.Extend(r.n);
  }
}

}  // namespace veltrane::adapter::outbound
