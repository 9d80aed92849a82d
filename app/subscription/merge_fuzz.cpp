// The merge of the local sections over any subscription text: it fails
// with one of its errors or gives a text the YAML reader takes back.
#include "app/logging/log.h"
#include "app/subscription/merge_sections.h"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
class Discard : public tamrix::log::Sink {
 public:
  void Write(const tamrix::log::Record&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tamrix::log::SetSink(std::make_shared<Discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tamrix::subscription::MergeInputs in;
  // The first byte picks which inputs take part, so both the shortcut and
  // the full merge are reached.
  uint8_t pick = size > 0 ? data[0] : 0;
  if (pick & 1) in.custom_rule_lines = {"DOMAIN,a.test,DIRECT"};
  if (pick & 2) in.disabled_lines = {"MATCH,x"};
  if (pick & 4) in.master_enabled = false;
  if (pick & 8) in.panel_host = "panel.example.net";
  if (pick & 16) in.local.tun = boost::json::parse(R"({"stack":"gvisor","mtu":"1500","dnsHijack":"any:53"})");
  if (pick & 32) in.local.dns = boost::json::parse(R"({"enhanced":"fakeip","hosts":[{"domain":"a","value":"1.1.1.1 2.2.2.2"}]})");
  if (pick & 64) in.local.sniffer = boost::json::parse(R"({"enable":true,"httpPorts":"80,8080-8090"})");
  if (pick & 128) in.local.kelvan = boost::json::parse(R"({"mixedPort":"7890","lanAllowed":["10.0.0.0/8"],"delayUrl":"http://x"})");
  auto out = tamrix::subscription::MergeLocalSections(text, in);
  if (!out) return 0;
  if (*out != text && !veltrane::yaml::Parse(*out, {.mode = veltrane::yaml::Mode::kRoundTrip}).ok()) std::abort();
  return 0;
}
