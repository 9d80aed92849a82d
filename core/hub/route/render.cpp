#include "core/hub/route/render.h"

#include "core/common/textfmt/textfmt.h"
#include "core/hub/route/jsonbody.h"

#include <boost/json.hpp>

namespace veltrane::hub::route {

std::string JSONBody(std::string_view json) {
  std::string out;
  AppendJSONBody(out, json);
  return out;
}

void AppendJSONBody(std::string& out, std::string_view json) {
  textfmt::AppendHTMLSafeJSON(out, json);
  out.push_back('\n');
}

std::string JSONText(const boost::json::value& v) { return boost::json::serialize(v); }

Result<boost::json::value> ParseRecord(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec) return Error::Format("record is not JSON: {}", ec.message());
  return v;
}

std::string ErrorJSON(std::string_view message) {
  return JSONText(boost::json::object{{"message", boost::json::string_view(message.data(), message.size())}});
}

asio::awaitable<Error> SendJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Headers().Set("Content-Type", "application/json");
  std::string body = JSONBody(json);
  co_return co_await w.Send(status, body);
}

asio::awaitable<Error> SendValue(ResponseWriter& w, int status, const boost::json::value& v) {
  const std::string json = JSONText(v);
  co_return co_await SendJSON(w, status, json);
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
