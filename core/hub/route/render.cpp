#include "core/hub/route/render.h"

#include "core/adapter/outboundgroup/group.h"
#include "core/common/textfmt/textfmt.h"
#include "core/hub/route/jsonbody.h"

#include <boost/json/stream_parser.hpp>

namespace veltrane::hub::route {

std::string JSONBody(std::string_view json) {
  std::string out;
  AppendJSONBody(out, json);
  return out;
}

void AppendJSONBody(std::string& out, std::string_view json) {
  out.reserve(out.size() + json.size() + 1);
  size_t i = 0;
  while (i < json.size()) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c < 0x80) {
      // Outside strings JSON has none of these, so the whole text can be
      // scanned without tracking strings.
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    textfmt::Rune r = textfmt::DecodeRune(json, i);
    if (!r.ok) {
      out += "\\ufffd";
    } else if (r.r == 0x2028) {
      out += "\\u2028";
    } else if (r.r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(json.substr(i, r.n));
    }
    i += r.n;
  }
  out.push_back('\n');
}

std::string JSONString(std::string_view s) { return adapter::outboundgroup::JSONString(s); }

std::string ErrorJSON(std::string_view message) { return "{\"message\":" + JSONString(message) + "}"; }

asio::awaitable<Error> SendJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Headers().Set("Content-Type", "application/json");
  std::string body = JSONBody(json);
  co_return co_await w.Send(status, body);
}

asio::awaitable<Error> SendError(ResponseWriter& w, int status, std::string_view message) {
  std::string json = ErrorJSON(message);
  co_return co_await SendJSON(w, status, json);
}

asio::awaitable<Error> SendText(ResponseWriter& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  co_return co_await w.Send(status, text);
}

asio::awaitable<Error> SendNoContent(ResponseWriter& w) { co_return co_await w.Send(204, {}); }

std::optional<boost::json::value> DecodeFirstValue(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  boost::json::stream_parser p({}, opt);
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return std::nullopt;
  return p.release();
}

}  // namespace veltrane::hub::route
