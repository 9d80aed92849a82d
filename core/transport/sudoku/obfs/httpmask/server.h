// The tunnel server of the HTTP mask: it reads the first request of every
// connection the sudoku listener accepts and either hands the connection
// back (a raw sudoku stream, an HTTP request that asks for no tunnel, or a
// refused request for the fallback), turns it into a tunnel connection, or
// answers it. Sessions of the stream and poll modes span many requests,
// which may arrive on connections of different workers: the session end
// of a half pipe carries the uploads in and the pulls out.
#pragma once

#include "core/common/net/bufio.h"
#include "core/common/net/conn.h"
#include "core/transport/sudoku/obfs/httpmask/tunnel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrane::sudoku::httpmask {

enum class IntakeOutcome {
  // The connection yields the client's bytes as they came: run the sudoku
  // handshake on it (or relay it to the fallback when it is rejected).
  kPassThrough = 0,
  // A tunnel connection: run the sudoku handshake on it with the mask off.
  kTunnel = 1,
  // The exchange is over and the connection closed.
  kHandled = 2,
};

struct IntakeResult {
  IntakeOutcome outcome = IntakeOutcome::kHandled;
  net::ConnPtr conn;
  Error err;
};

// The raw connection with the bytes the intake read put back in front.
class TunnelPreBufferedConn : public net::WrapperConn {
 public:
  TunnelPreBufferedConn(net::ConnPtr c, std::vector<uint8_t> bytes, bool rejected)
      : WrapperConnT(std::move(c)), buf_(bytes), recorded_(std::move(bytes)), rejected_(rejected) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  // Writes pass through: a gathered write stays one system call on TCP.
  asio::awaitable<net::IoResult> WriteV(std::span<const std::span<const uint8_t>> parts) override {
    return conn_->WriteV(parts);
  }
  bool CanCloseWrite() const override { return true; }
  // The raw connection's half-close, else its close.
  std::error_code CloseWrite() override;
  // Set only for a refused request handed back for the fallback.
  bool IsHTTPMaskRejected() const { return rejected_; }
  // Every byte the intake consumed; nothing when none.
  std::optional<std::vector<uint8_t>> GetBufferedAndRecorded() const;

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  std::vector<uint8_t> recorded_;
  bool rejected_;
};

struct HTTPRequestHeader {
  std::string method, target, proto;
  // Lower-cased names; the first occurrence wins.
  std::unordered_map<std::string, std::string> headers;
};

struct HeaderReadResult {
  std::optional<HTTPRequestHeader> header;
  std::vector<uint8_t> consumed;
  std::vector<uint8_t> readAhead;
  Error err;
};
// An "Upgrade: websocket" request whose Connection names "upgrade".
bool LooksLikeWebSocketUpgrade(const std::unordered_map<std::string, std::string>& headers);

// Reads a request header of at most 32768 bytes through r.
asio::awaitable<HeaderReadResult> ReadHTTPHeader(net::BufReader& r);

// A request body: chunked, of a content length, or up to the end of the
// connection.
class RequestBody {
 public:
  // Reads raw after readAhead; "invalid content-length" for a length that
  // is no unsigned decimal.
  static Result<std::shared_ptr<RequestBody>> New(net::ConnPtr raw, std::vector<uint8_t> readAhead,
                                                  const std::unordered_map<std::string, std::string>& headers);
  // eof after the last byte.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b);

 private:
  enum class Kind { kChunked, kLength, kToEnd };
  RequestBody(net::ConnPtr c, Kind k, uint64_t length);
  asio::awaitable<std::error_code> NextChunk();
  net::BufReader r_;
  Kind kind_;
  uint64_t left_ = 0;  // of the length, or of the current chunk
  bool started_ = false, done_ = false;
};

// Reads b to its end, but at most limit bytes.
asio::awaitable<Result<std::vector<uint8_t>>> ReadBodyLimited(RequestBody& b, size_t limit);

// The fixed response texts of the tunnel server.
std::string_view ReasonPhrase(int status);
std::string SimpleHTTPResponse(int status, std::string_view text);
std::string TokenHTTPResponse(std::string_view token, std::span<const uint8_t> earlyPayload);
extern const std::string_view kStreamResponseHeader;  // 177 bytes
extern const std::string_view kPullResponseHeader;    // 207 bytes

// The "seq" of an upload: "missing upload sequence", "invalid upload
// sequence" (zero included).
Result<uint64_t> ParseUploadSequence(std::string_view target);
// The "ed" query value in unpadded URL-safe base64; empty for none.
Result<std::vector<uint8_t>> ParseEarlyDataQuery(std::string_view target);

struct TunnelServerOptions {
  std::string mode;
  std::string pathRoot;
  std::string authKey;
  std::chrono::nanoseconds authSkew{0};
  bool passThroughOnReject = false;
  std::chrono::nanoseconds pullReadTimeout{0};  // 10 s when zero
  std::chrono::nanoseconds sessionTTL{0};       // 120 s when zero
  std::optional<TunnelServerEarlyHandshake> earlyHandshake;
  // Live sessions at most; an authorize beyond is refused.
  size_t maxSessions = 8192;
  // Upload and poll bodies must arrive within this.
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(30);
  // The first request head of a connection must be whole within this,
  // asked for each connection (15 s when empty).
  std::function<std::chrono::nanoseconds()> intakeTimeout;
  // The time of the session clocks (steady) and of the token check (wall).
  std::function<net::TimePoint()> now;
  std::function<TunnelAuth::TimePoint()> wallNow;
};

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  struct Session;
  struct Lease;

  static std::shared_ptr<TunnelServer> New(TunnelServerOptions o);

  // Reads the first request of c and decides what c is.
  asio::awaitable<IntakeResult> HandleConn(net::ConnPtr c);

  // Ends every session (the listener closing): their tunnels see the end
  // while their workers still run.
  void CloseSessions();

  const std::string& Mode() const { return mode_; }
  size_t Sessions() const;
  // Whether a pull holds the downlink of the session.
  bool PullHeldForTest(const std::string& token) const;

  explicit TunnelServer(TunnelServerOptions o);

 private:
  using Headers = std::unordered_map<std::string, std::string>;
  enum class Direction { kUplink, kDownlink };

  net::TimePoint Now() const { return now_ ? now_() : net::Clock::now(); }
  TunnelAuth::TimePoint wallNow() const { return wallNow_ ? wallNow_() : std::chrono::system_clock::now(); }

  asio::awaitable<IntakeResult> handleStream(net::ConnPtr raw, const HTTPRequestHeader& h,
                                             std::vector<uint8_t> consumed, std::vector<uint8_t> readAhead);
  asio::awaitable<IntakeResult> handlePoll(net::ConnPtr raw, const HTTPRequestHeader& h,
                                           std::vector<uint8_t> consumed, std::vector<uint8_t> readAhead);
  asio::awaitable<IntakeResult> handleWS(net::ConnPtr raw, const HTTPRequestHeader& h, std::vector<uint8_t> consumed,
                                         std::vector<uint8_t> readAhead);
  // close=1, fin=1, or an unknown session handed back: the answer; nothing
  // when the upload goes on.
  asio::awaitable<std::optional<IntakeResult>> uploadControls(net::ConnPtr raw, const std::string& token, bool close,
                                                              bool fin, const std::vector<uint8_t>& consumed,
                                                              const std::vector<uint8_t>& readAhead);
  asio::awaitable<IntakeResult> rejectOrReply(net::ConnPtr raw, const std::vector<uint8_t>& consumed,
                                              const std::vector<uint8_t>& readAhead, int status,
                                              std::string_view text);
  asio::awaitable<IntakeResult> sessionAuthorize(net::ConnPtr raw, const std::vector<uint8_t>& consumed,
                                                 const std::vector<uint8_t>& readAhead,
                                                 std::vector<uint8_t> early);
  asio::awaitable<IntakeResult> singleRequestStream(net::ConnPtr raw, const Headers& h,
                                                    std::vector<uint8_t> readAhead);
  asio::awaitable<IntakeResult> streamPush(net::ConnPtr raw, std::string token, uint64_t seq,
                                           std::shared_ptr<RequestBody> body);
  asio::awaitable<IntakeResult> pollPush(net::ConnPtr raw, std::string token, uint64_t seq,
                                         std::shared_ptr<RequestBody> body);
  asio::awaitable<IntakeResult> sessionPull(net::ConnPtr raw, std::string token, bool poll);
  asio::awaitable<Error> writeSessionUpload(const std::string& token, std::shared_ptr<Session> s, uint64_t seq,
                                            std::span<const uint8_t> bytes);
  asio::awaitable<IntakeResult> storeUpload(net::ConnPtr raw, const std::string& token, std::shared_ptr<Session> s,
                                            uint64_t seq, std::span<const uint8_t> bytes);
  asio::awaitable<IntakeResult> writeUploadResult(net::ConnPtr raw, const Error& err);
  asio::awaitable<IntakeResult> answer(net::ConnPtr raw, int status, std::string_view text);
  asio::awaitable<std::shared_ptr<Lease>> beginSessionPull(const std::string& token, std::shared_ptr<Session> s,
                                                           net::ConnPtr raw);
  void endSessionPull(const std::shared_ptr<Session>& s, const std::shared_ptr<Lease>& l);
  static asio::awaitable<void> reapLater(std::shared_ptr<TunnelServer> self, std::string token);

  bool sessionHas(const std::string& token);
  std::shared_ptr<Session> sessionGet(const std::string& token);
  bool sessionTouch(const std::string& token, const std::shared_ptr<Session>& s);
  void sessionClose(const std::string& token);
  void sessionHalfClose(const std::string& token, Direction d);

  std::string mode_;
  std::string pathRoot_;
  bool passThroughOnReject_;
  std::shared_ptr<const TunnelAuth> auth_;
  std::chrono::nanoseconds pullReadTimeout_;
  std::chrono::nanoseconds sessionTTL_;
  std::optional<TunnelServerEarlyHandshake> earlyHandshake_;
  size_t maxSessions_;
  std::chrono::nanoseconds bodyTimeout_;
  std::function<std::chrono::nanoseconds()> intakeTimeout_;
  std::function<net::TimePoint()> now_;
  std::function<TunnelAuth::TimePoint()> wallNow_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace veltrane::sudoku::httpmask
