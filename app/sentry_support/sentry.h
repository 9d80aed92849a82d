// Error reporting to an error-tracking service. Reporting is on whenever a
// DSN is available (VELTRANE_SENTRY_DSN, else the DSN built in at configure
// time); a blank DSN switches it off for the process and nothing is started.
// When on, the process has one client that uploads envelopes over HTTPS from
// a background thread, keeps the last 100 breadcrumbs, reports fatal errors
// (an exception that ends a thread), and a crash reporter: a second copy of
// the program that records native crashes of the application and reports
// them. The web UI's own reports reach the same client through the bridge.
#pragma once

#include "app/result/expected.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace tamrix::sentry_support {

// The release of every report: product name "@" version, "TAMRIX@0.2.11";
// built once, on first use.
const std::string& ReleaseName();

// The DSN to use: the variable's value when it is set and UTF-8, else the
// built-in one; trimmed of white space; nullopt when that leaves nothing.
std::optional<std::string> ErrorReportDsn();
// The same rule on given inputs (env_value nullptr: unset).
std::optional<std::string> ErrorReportDsnFrom(const char* env_value, std::string_view builtin);
// The DSN built in at configure time (TAMRIX_SENTRY_DSN, empty by default).
std::string_view BuiltinDsn();

// scheme://public_key[:secret]@host[:port]/[path/]project_id
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // with ":port" when given
  std::string path;  // "/" or "/prefix/"
  std::string project_id;
  std::string text;

  static std::optional<Dsn> Parse(std::string_view text);
  // scheme://host/path api/<project>/envelope/
  std::string EnvelopeUrl() const;
  // The X-Sentry-Auth header's value.
  std::string AuthHeader() const;
};

struct ClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  double sample_rate = 1.0;
  size_t max_breadcrumbs = 100;
  std::chrono::milliseconds shutdown_timeout{2000};
};
// The application's settings: release from ReleaseName, environment
// "production" unless SENTRY_ENVIRONMENT is set, every error event sent, 100
// breadcrumbs, 2 s to flush at shutdown.
ClientOptions DefaultClientOptions(Dsn dsn);

class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return opts_; }

  // Completes an event (id, time, release, environment, platform, contexts,
  // loaded modules, breadcrumbs) given as a JSON object text and queues it;
  // the event id in hex.
  std::string CaptureEvent(std::string_view event_json);
  // A breadcrumb as a JSON object text; the oldest is dropped beyond the limit.
  Expected<void, std::string> AddBreadcrumb(std::string_view crumb_json);
  // A complete envelope from elsewhere (the web UI), sent under this client's
  // DSN: its header's "dsn" is replaced, the items are left as they are.
  Expected<void, std::string> SendEnvelope(std::string_view envelope);
  // Waits until everything queued was sent (or given up on).
  bool Flush(std::chrono::milliseconds timeout);
  // Flushes for up to the shutdown timeout, then stops the sender.
  void Close();

  size_t Breadcrumbs() const;
  // Called with each breadcrumb as it is kept (the crash channel mirrors them).
  void OnBreadcrumb(std::function<void(const std::string&)> fn);

  // The process-wide client while reporting is on.
  static std::shared_ptr<Client> Current();
  static void SetCurrent(std::shared_ptr<Client> c);

 private:
  struct Transport;
  struct Crumbs;
  ClientOptions opts_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Crumbs> crumbs_;
};

// The marker variable that makes a process the crash reporter; its value is
// the socket the reporter serves the application on.
inline constexpr const char* kCrashReporterVar = "TAMRIX_CRASH_REPORTER";

struct StartOptions {
  // The program started as crash reporter; empty: this process's own.
  std::string reporter_program;
};

// What run holds until the process ends. Destroying it flushes the client
// (up to 2 s) and lets the crash reporter end.
class ErrorReporting {
 public:
  ~ErrorReporting();
  ErrorReporting(const ErrorReporting&) = delete;
  ErrorReporting& operator=(const ErrorReporting&) = delete;

  bool enabled() const { return client_ != nullptr; }
  const std::shared_ptr<Client>& client() const { return client_; }
  // The crash reporter process, when it started and answered.
  std::optional<pid_t> reporter_pid() const;

 private:
  friend std::unique_ptr<ErrorReporting> StartErrorReporting(StartOptions opts);
  struct Crash;
  ErrorReporting();
  std::shared_ptr<Client> client_;
  std::unique_ptr<Crash> crash_;
};

// The client start of the process entry. Without a DSN it starts nothing.
// With one it makes the process-wide client, reports fatal errors, and sets
// up crash capture: in a process started as crash reporter (the marker is
// set) it serves the application and ends the process with status 0 without
// returning; otherwise it starts the reporter and watches for crashes.
std::unique_ptr<ErrorReporting> StartErrorReporting(StartOptions opts = {});

// The bridge for the web UI's error-reporting script; both fail with a text
// while reporting is off or when the input is not what they take.
Expected<void, std::string> BridgeEnvelope(std::string_view envelope);
Expected<void, std::string> BridgeBreadcrumb(const boost::json::value& crumb);

}  // namespace tamrix::sentry_support
