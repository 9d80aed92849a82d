#include "app/kernel/status.h"

#include "app/json/writer.h"
#include "app/kernel_api/configs.h"

#include <fmt/format.h>

namespace tamrix::kernel {

std::string_view KernelState::JsonName() const {
  switch (kind) {
    case StateKind::Stopped:
      return "stopped";
    case StateKind::Starting:
      return "starting";
    case StateKind::Running:
      return "running";
    case StateKind::Stopping:
      return "stopping";
    case StateKind::Failed:
      return "failed";
  }
  return "stopped";
}

std::string KernelState::Debug() const {
  switch (kind) {
    case StateKind::Stopped:
      return "Stopped";
    case StateKind::Starting:
      return "Starting";
    case StateKind::Running:
      return "Running";
    case StateKind::Stopping:
      return "Stopping";
    case StateKind::Failed:
      return "Failed { error: " + kernel_api::DebugQuote(error) + " }";
  }
  return "Stopped";
}

std::string KernelStatus::Json() const {
  json::Writer w;
  w.BeginObject();
  w.Key("state").String(state.JsonName());
  if (state.kind == StateKind::Failed) w.Key("error").String(state.error);
  w.Key("pid");
  pid ? w.Uint(*pid) : w.Null();
  w.Key("started_at_ms");
  started_at_ms ? w.Int(*started_at_ms) : w.Null();
  w.EndObject();
  return w.Take();
}

std::string KernelStatus::Debug() const {
  auto opt = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  return fmt::format("KernelStatus {{ state: {}, pid: {}, started_at_ms: {} }}", state.Debug(), opt(pid),
                     opt(started_at_ms));
}

}  // namespace tamrix::kernel
