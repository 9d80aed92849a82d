#include "app/proxies/flat.h"

#include "app/json/decode.h"
#include "app/json/writer.h"
#include "app/kernel_api/client.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace tamrix::proxies {
namespace {

using kernel_api::ProxiesResponse;
using kernel_api::ProxyEntry;

bool IsManual(std::string_view type) { return type == "Selector"; }
bool IsAutomatic(std::string_view type) { return type == "URLTest" || type == "Fallback" || type == "LoadBalance"; }
bool IsGroup(std::string_view type) { return IsManual(type) || IsAutomatic(type); }

const ProxyEntry* Find(const ProxiesResponse& t, const std::string& name) {
  auto it = t.proxies.find(name);
  return it == t.proxies.end() ? nullptr : &it->second;
}

std::optional<int64_t> LatestDelay(const ProxyEntry& e) {
  if (e.history.empty()) return std::nullopt;
  return e.history.back().delay;
}

void WriteOptString(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

void WriteOptInt(json::Writer& w, const std::optional<int64_t>& i) {
  if (i) {
    w.Int(*i);
  } else {
    w.Null();
  }
}

void WriteAuto(json::Writer& w, const std::optional<AutoGroupInfo>& a) {
  if (!a) {
    w.Null();
    return;
  }
  w.BeginObject().Key("group").String(a->group).Key("now");
  WriteOptString(w, a->now);
  w.Key("delay");
  WriteOptInt(w, a->delay);
  w.EndObject();
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

AutoGroupInfo AutoGroupInfoOf(const ProxiesResponse& table, const ProxyEntry& entry) {
  AutoGroupInfo a{entry.name, entry.now, std::nullopt};
  if (entry.now) {
    if (const auto* m = Find(table, *entry.now)) a.delay = LatestDelay(*m);
  }
  return a;
}

FlatNode NodeFromMember(const ProxiesResponse& table, const std::string& member) {
  if (const auto* e = Find(table, member)) return FlatNode{e->name, e->type, LatestDelay(*e), e->udp, {}};
  return FlatNode{member, "Unknown", std::nullopt, false, {}};
}

FlatView BuildFlatView(const ProxiesResponse& table, const GroupNames& names) {
  FlatView v;
  v.main = names.main;
  const ProxyEntry* main = Find(table, names.main);
  struct Members {
    const ProxyEntry* entry;
    std::unordered_set<std::string> set;
  };
  std::vector<Members> manual;
  std::vector<const ProxyEntry*> candidates;
  if (main) {
    for (const auto& member : main->all) {
      const ProxyEntry* e = Find(table, member);
      if (!e) {
        v.nodes.push_back(NodeFromMember(table, member));
      } else if (e->name == names.automatic && IsGroup(e->type)) {
        v.automatic = AutoGroupInfoOf(table, *e);
      } else if (IsManual(e->type)) {
        manual.push_back({e, std::unordered_set<std::string>(e->all.begin(), e->all.end())});
      } else if (IsAutomatic(e->type)) {
        candidates.push_back(e);
      } else {
        v.nodes.push_back(NodeFromMember(table, member));
      }
    }
  }
  for (auto& n : v.nodes) {
    for (const auto& g : manual) {
      if (g.set.count(n.name)) n.tags.push_back(g.entry->name);
    }
  }
  std::vector<std::vector<std::string>> sorted_candidates;
  for (const auto* c : candidates) sorted_candidates.push_back(Sorted(c->all));
  for (const auto& g : manual) {
    FlatGroup fg{g.entry->name, g.entry->all.size(), std::nullopt};
    auto mine = Sorted(g.entry->all);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (sorted_candidates[i] == mine) {
        fg.automatic = AutoGroupInfoOf(table, *candidates[i]);
        break;
      }
    }
    v.groups.push_back(std::move(fg));
  }
  if (main && main->now) {
    if (const auto* e = Find(table, *main->now); e && IsAutomatic(e->type)) v.active_auto = *main->now;
    // Following "now" through groups, at most eight steps (groups may cycle).
    std::string c = *main->now;
    bool done = false;
    for (int i = 0; i < 8 && !done; ++i) {
      const ProxyEntry* e = Find(table, c);
      if (!e || !IsGroup(e->type)) {
        v.current = c;
        done = true;
      } else if (!e->now) {
        done = true;
      } else {
        c = *e->now;
      }
    }
    if (!done) v.current = c;
  }
  return v;
}

std::string FlatViewJson(const FlatView& v) {
  json::Writer w;
  w.BeginObject().Key("main").String(v.main).Key("auto");
  WriteAuto(w, v.automatic);
  w.Key("nodes").BeginArray();
  for (const auto& n : v.nodes) {
    w.BeginObject().Key("name").String(n.name).Key("kind").String(n.kind).Key("delay");
    WriteOptInt(w, n.delay);
    w.Key("udp").Bool(n.udp).Key("tags").BeginArray();
    for (const auto& t : n.tags) w.String(t);
    w.EndArray().EndObject();
  }
  w.EndArray().Key("groups").BeginArray();
  for (const auto& g : v.groups) {
    w.BeginObject().Key("name").String(g.name).Key("count").Uint(g.count).Key("auto");
    WriteAuto(w, g.automatic);
    w.EndObject();
  }
  w.EndArray().Key("current");
  WriteOptString(w, v.current);
  w.Key("usingSmart").Bool(v.active_auto.has_value()).Key("activeAuto");
  WriteOptString(w, v.active_auto);
  w.EndObject();
  return w.Take();
}

Expected<SelectTarget, std::string> DecodeSelectTarget(const boost::json::value& v) {
  if (!v.is_object()) return Fail(json::InvalidType(v, "internally tagged enum SelectTarget"));
  const auto& o = v.get_object();
  // Boost.JSON keeps one of two repeated keys; the arguments come from the
  // strict reader, which refuses them before this point.
  auto kind = o.find("kind");
  if (kind == o.end()) return Fail(json::MissingField("kind"));
  static constexpr std::array<std::string_view, 2> kKinds = {"auto", "node"};
  auto k = json::DecodeVariant(kind->value(), kKinds);
  if (!k) return Fail(k.error().message);
  SelectTarget t;
  t.node = *k == 1;
  auto opt = [&](std::string_view key, std::optional<std::string>& out) -> Expected<bool, std::string> {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return true;
    auto s = json::DecodeString(it->value());
    if (!s) return Fail(s.error().message);
    out = std::move(s).value();
    return true;
  };
  if (!t.node) {
    if (auto r = opt("group", t.group); !r) return Fail(r.error());
    return t;
  }
  auto name = o.find("name");
  if (name == o.end()) return Fail(json::MissingField("name"));
  auto n = json::DecodeString(name->value());
  if (!n) return Fail(n.error().message);
  t.name = std::move(n).value();
  if (auto r = opt("section", t.section); !r) return Fail(r.error());
  return t;
}

std::vector<SelectStep> SelectionSteps(const SelectTarget& t, const GroupNames& names) {
  if (!t.node) return {{names.main, t.group.value_or(names.automatic)}};
  if (!t.section) return {{names.main, t.name}};
  return {{*t.section, t.name}, {names.main, *t.section}};
}

asio::awaitable<AppResult<void>> SendSelection(kernel_api::ControlPipe pipe, std::vector<SelectStep> steps) {
  for (const auto& step : steps) {
    json::Writer body;
    body.BeginObject().Key("name").String(step.member).EndObject();
    auto req = kernel_api::NewSelectRequest("/proxies/" + kernel_api::PercentEncodeComponent(step.group), body.Take());
    if (!req) co_return Fail(std::move(req).error());
    auto answer = co_await kernel_api::ControllerCall(pipe, std::move(req).value());
    if (!answer) co_return Fail(std::move(answer).error());
    auto label = "PUT /proxies/" + step.group + " (select " + step.member + ")";
    if (auto ok = kernel_api::CheckControllerStatus(label, answer->status, answer->body); !ok) {
      co_return Fail(ok.error());
    }
  }
  co_return AppResult<void>();
}

bool AutoCloseConn(const std::optional<boost::json::value>& kelvan) {
  if (!kelvan || !kelvan->is_object()) return false;
  const auto* v = kelvan->get_object().if_contains("autoCloseConn");
  return v && v->is_bool() && v->get_bool();
}

}  // namespace tamrix::proxies
