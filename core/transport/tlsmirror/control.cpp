#include "core/common/http2/http2.h"
#include "core/common/net/conn_context.h"
#include "core/transport/tlsmirror/enrollment.h"
#include "core/transport/tlsmirror/keys.h"

#include <fmt/format.h>

namespace veltrane::transport::tlsmirror {
namespace {

constexpr size_t kMaxRequestBody = 64 * 1024;

asio::awaitable<void> Answer(http2::StreamPtr s, int status, http2::Headers headers, std::string body) {
  headers.push_back({"content-length", std::to_string(body.size())});
  s->Respond(status, std::move(headers));
  if (!body.empty()) co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  s->CloseWrite();
}

// Arguments are named before the co_await: g++ 12 destroys temporaries
// built inside a co_await's call twice.
asio::awaitable<void> AnswerText(http2::StreamPtr s, int status, std::string text) {
  http2::Headers h{{"content-type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}};
  text += "\n";
  co_await Answer(std::move(s), status, std::move(h), std::move(text));
}

// The whole body, at most kMaxRequestBody bytes.
asio::awaitable<Result<std::vector<uint8_t>>> ReadBody(http2::Stream& s) {
  std::vector<uint8_t> body, b(16384);
  for (;;) {
    auto r = co_await s.Read(b);
    body.insert(body.end(), b.begin(), b.begin() + long(r.n));
    if (body.size() > kMaxRequestBody) co_return Error::New("http: request body too large");
    if (IsEOFCode(r.ec)) co_return body;
    if (r.ec) co_return Error(r.ec);
  }
}

asio::awaitable<void> Handle(std::shared_ptr<EnrollmentProcessor> p, http2::StreamPtr s) {
  auto body = co_await ReadBody(*s);
  if (!body) {
    std::string text = "failed to read request body: " + body.error().Message();
    co_await AnswerText(s, 500, std::move(text));
    co_return;
  }
  auto req = unmarshalEnrollmentConfirmationReq(*body);
  if (!req) {
    std::string text = "failed to unmarshal request: " + req.error().Message();
    co_await AnswerText(s, 400, std::move(text));
    co_return;
  }
  auto enrolled = p->verify(*req);
  if (!enrolled) {
    std::string text = "failed to verify connection enrollment: " + enrolled.error().Message();
    co_await AnswerText(s, 500, std::move(text));
    co_return;
  }
  http2::Headers h{{"content-type", "application/octet-stream"}};
  std::string answer;
  if (*enrolled) answer.assign("\x08\x01", 2);
  co_await Answer(s, 200, std::move(h), std::move(answer));
}

}  // namespace

asio::awaitable<Error> ServeEnrollmentControlConnection(Context::Ptr ctx, net::ConnPtr conn, std::string primaryKey) {
  auto key = DecodePrimaryKey(primaryKey);
  if (!key) {
    conn->Close();
    co_return key.error();
  }
  auto processor = enrollmentProcessorFor(*key);
  // The connection ends with the context; nothing outlives the connection.
  auto finish = net::SetupContextForConn(ctx, conn);
  auto session = http2::Session::Server(conn, {}, [processor](http2::StreamPtr s) { return Handle(processor, std::move(s)); });
  co_await session->Wait();
  Error err = session->Err();
  Error ignored;
  co_await finish(&ignored);
  session->Close();
  conn->Close();
  // The peer closing, or us closing at the context's end, is the normal
  // end; only a failing connection is reported.
  const std::error_code ec = err ? err.Code() : std::error_code();
  if (!ec || IsEOFCode(ec) || ec == make_error_code(NetErrc::closed)) co_return Error();
  co_return err;
}

}  // namespace veltrane::transport::tlsmirror
