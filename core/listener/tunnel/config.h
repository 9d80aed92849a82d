// One entry of the tunnels section: a local address whose traffic goes to
// one fixed target, through the rules or one named proxy. Written either as
// "networks,address,target[,proxy]" (networks joined by "/") or as a map.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/structure/structure.h"
#include "core/common/yaml/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::listener::config {

struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;

  static void Describe(structure::Record<Tunnel>& r) {
    r.Field("Network", &Tunnel::Network, R"(yaml:"network,omitempty" json:"network")");
    r.Field("Address", &Tunnel::Address, R"(yaml:"address,omitempty" json:"address")");
    r.Field("Target", &Tunnel::Target, R"(yaml:"target,omitempty" json:"target")");
    r.Field("Proxy", &Tunnel::Proxy, R"(yaml:"proxy,omitempty" json:"proxy")");
  }

  // Reads one item of the tunnels list. The map form is taken unchanged.
  Error UnmarshalYAML(const yaml::Value& v);
  // The text form alone, with its checks.
  Error UnmarshalText(std::string_view text);
};

}  // namespace veltrane::listener::config
