#include "app/kernel_api/records.h"

#include "app/json/decode.h"
#include "app/json/writer.h"
#include "app/kernel_api/pull.h"

#include <array>

namespace tamrix::kernel_api {
namespace {

// The index of key among names, or -1.
template <size_t N>
int KeyIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Known keys by bit, other keys by name: a repeated key of either kind fails.
struct Seen {
  uint32_t bits = 0;
  SeenKeys others;

  bool Add(Pull& p, int index, std::string_view key) {
    if (index < 0) return others.Add(p, key);
    uint32_t bit = 1u << index;
    if (bits & bit) return p.FailHere(json::DuplicateField(key));
    bits |= bit;
    return true;
  }
  bool Has(int index) const { return bits & (1u << index); }
};

bool StringList(Pull& p, std::vector<std::string>& out) {
  if (!p.BeginArray("a sequence")) return false;
  while (p.NextItem()) {
    if (!p.String(out.emplace_back())) return false;
  }
  return !p.failed();
}

constexpr std::array<std::string_view, 9> kMetaKeys = {
    "network", "type", "sourceIP", "sourcePort", "destinationIP", "destinationPort", "host", "process", "processPath"};

std::string* MetaField(ConnectionMetadata& m, int i) {
  std::string* fields[] = {&m.network,          &m.type, &m.source_ip, &m.source_port, &m.destination_ip,
                           &m.destination_port, &m.host, &m.process,   &m.process_path};
  return fields[i];
}

bool Metadata(Pull& p, ConnectionMetadata& m) {
  if (!p.BeginObject("struct ConnectionMetadata")) return false;
  Seen seen;
  std::string key;
  while (p.NextKey(key)) {
    int i = KeyIndex(key, kMetaKeys);
    if (!seen.Add(p, i, key)) return false;
    if (i < 0 ? !p.Skip() : !p.String(*MetaField(m, i))) return false;
  }
  return !p.failed();
}

constexpr std::array<std::string_view, 8> kEntryKeys = {"id",    "metadata", "upload", "download",
                                                        "start", "chains",   "rule",   "rulePayload"};

bool Entry(Pull& p, ConnectionEntry& e) {
  if (!p.BeginObject("struct ConnectionEntry")) return false;
  Seen seen;
  std::string key;
  while (p.NextKey(key)) {
    int i = KeyIndex(key, kEntryKeys);
    if (!seen.Add(p, i, key)) return false;
    bool ok = true;
    switch (i) {
      case 0: ok = p.String(e.id); break;
      case 1: ok = Metadata(p, e.metadata); break;
      case 2: ok = p.U64(e.upload); break;
      case 3: ok = p.U64(e.download); break;
      case 4: ok = p.String(e.start); break;
      case 5: ok = StringList(p, e.chains); break;
      case 6: ok = p.String(e.rule); break;
      case 7: ok = p.String(e.rule_payload); break;
      default: ok = p.Skip();
    }
    if (!ok) return false;
  }
  if (p.failed()) return false;
  if (!seen.Has(0)) return p.FailHere(json::MissingField("id"));
  if (!seen.Has(1)) return p.FailHere(json::MissingField("metadata"));
  return true;
}

constexpr std::array<std::string_view, 3> kHistoryKeys = {"time", "delay", "meanDelay"};

bool History(Pull& p, HistoryEntry& h) {
  if (!p.BeginObject("struct HistoryEntry")) return false;
  Seen seen;
  std::string key;
  while (p.NextKey(key)) {
    int i = KeyIndex(key, kHistoryKeys);
    if (!seen.Add(p, i, key)) return false;
    bool ok = i == 0 ? p.String(h.time) : i == 1 ? p.I64(h.delay) : i == 2 ? p.I64(h.mean_delay) : p.Skip();
    if (!ok) return false;
  }
  if (p.failed()) return false;
  if (!seen.Has(0)) return p.FailHere(json::MissingField("time"));
  if (!seen.Has(1)) return p.FailHere(json::MissingField("delay"));
  return true;
}

constexpr std::array<std::string_view, 6> kProxyKeys = {"name", "type", "now", "all", "history", "udp"};

bool Proxy(Pull& p, ProxyEntry& e) {
  if (!p.BeginObject("struct ProxyEntry")) return false;
  Seen seen;
  std::string key;
  while (p.NextKey(key)) {
    int i = KeyIndex(key, kProxyKeys);
    if (!seen.Add(p, i, key)) return false;
    bool ok = true;
    switch (i) {
      case 0: ok = p.String(e.name); break;
      case 1: ok = p.String(e.type); break;
      case 2:
        if (p.TakeNull()) {
          e.now.reset();
        } else {
          ok = p.String(e.now.emplace());
        }
        break;
      case 3: ok = StringList(p, e.all); break;
      case 4:
        ok = p.BeginArray("a sequence");
        while (ok && p.NextItem()) ok = History(p, e.history.emplace_back());
        ok = ok && !p.failed();
        break;
      case 5: ok = p.Bool(e.udp); break;
      default: ok = p.Skip();
    }
    if (!ok) return false;
  }
  if (p.failed()) return false;
  if (!seen.Has(0)) return p.FailHere(json::MissingField("name"));
  if (!seen.Has(1)) return p.FailHere(json::MissingField("type"));
  return true;
}

template <typename T>
Expected<T, json::Error> Done(Pull& p, T value) {
  if (!p.failed()) p.End();
  if (p.failed()) return Fail(p.error());
  return value;
}

}  // namespace

Expected<ConnectionsSnapshot, json::Error> DecodeConnections(std::string_view body) {
  Pull p(body);
  ConnectionsSnapshot s;
  if (p.BeginObject("struct ConnectionsSnapshot")) {
    constexpr std::array<std::string_view, 5> keys = {"downloadTotal", "uploadTotal", "connections", "closedSeq",
                                                      "closed"};
    Seen seen;
    std::string key;
    while (p.NextKey(key)) {
      int i = KeyIndex(key, keys);
      if (!seen.Add(p, i, key)) break;
      bool ok = true;
      if (i == 0) {
        ok = p.U64(s.download_total);
      } else if (i == 1) {
        ok = p.U64(s.upload_total);
      } else if (i == 2 || i == 4) {
        auto& list = i == 2 ? s.connections : s.closed;
        if (!p.TakeNull()) {
          ok = p.BeginArray("a sequence");
          while (ok && p.NextItem()) ok = Entry(p, list.emplace_back());
        }
      } else if (i == 3) {
        ok = p.U64(s.closed_seq.emplace());
      } else {
        ok = p.Skip();
      }
      if (!ok) break;
    }
  }
  return Done(p, std::move(s));
}

Expected<ProxiesResponse, json::Error> DecodeProxies(std::string_view body) {
  Pull p(body);
  ProxiesResponse r;
  if (p.BeginObject("struct ProxiesResponse")) {
    SeenKeys seen;
    bool has = false;
    std::string key;
    while (p.NextKey(key)) {
      if (!seen.Add(p, key)) break;
      if (key != "proxies") {
        if (!p.Skip()) break;
        continue;
      }
      has = true;
      if (!p.BeginObject("a map")) break;
      std::string name;
      while (p.NextKey(name)) {
        ProxyEntry e;
        if (!Proxy(p, e)) break;
        r.proxies.insert_or_assign(name, std::move(e));
      }
    }
    if (!p.failed() && !has) p.FailHere(json::MissingField("proxies"));
  }
  return Done(p, std::move(r));
}

Expected<int64_t, json::Error> DecodeProxyDelay(std::string_view body) {
  Pull p(body);
  int64_t delay = 0;
  if (p.BeginObject("struct ProxyDelay")) {
    SeenKeys seen;
    bool has = false;
    std::string key;
    while (p.NextKey(key)) {
      if (!seen.Add(p, key)) break;
      if (key == "delay") {
        has = true;
        if (!p.I64(delay)) break;
      } else if (!p.Skip()) {
        break;
      }
    }
    if (!p.failed() && !has) p.FailHere(json::MissingField("delay"));
  }
  return Done(p, delay);
}

Expected<GroupDelayMap, json::Error> DecodeGroupDelays(std::string_view body) {
  Pull p(body);
  GroupDelayMap m;
  if (p.BeginObject("a map")) {
    std::string name;
    while (p.NextKey(name)) {
      int64_t d;
      if (!p.I64(d)) break;
      m.insert_or_assign(name, d);
    }
  }
  return Done(p, std::move(m));
}

std::string ConnectionsJson(const ConnectionsSnapshot& s) {
  json::Writer w;
  w.BeginObject().Key("downloadTotal").Uint(s.download_total).Key("uploadTotal").Uint(s.upload_total);
  w.Key("connections").BeginArray();
  for (const auto& c : s.connections) {
    w.BeginObject().Key("id").String(c.id).Key("metadata").BeginObject();
    ConnectionMetadata m = c.metadata;
    for (size_t i = 0; i < kMetaKeys.size(); ++i) w.Key(kMetaKeys[i]).String(*MetaField(m, static_cast<int>(i)));
    w.EndObject();
    w.Key("upload").Uint(c.upload).Key("download").Uint(c.download).Key("start").String(c.start);
    w.Key("chains").BeginArray();
    for (const auto& ch : c.chains) w.String(ch);
    w.EndArray();
    w.Key("rule").String(c.rule).Key("rulePayload").String(c.rule_payload).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string ProxiesJson(const ProxiesResponse& r) {
  json::Writer w;
  w.BeginObject().Key("proxies").BeginObject();
  for (const auto& [name, e] : r.proxies) {
    w.Key(name).BeginObject().Key("name").String(e.name).Key("type").String(e.type).Key("now");
    if (e.now) {
      w.String(*e.now);
    } else {
      w.Null();
    }
    w.Key("all").BeginArray();
    for (const auto& a : e.all) w.String(a);
    w.EndArray().Key("history").BeginArray();
    for (const auto& h : e.history) {
      w.BeginObject().Key("time").String(h.time).Key("delay").Int(h.delay).Key("meanDelay").Int(h.mean_delay);
      w.EndObject();
    }
    w.EndArray().Key("udp").Bool(e.udp).EndObject();
  }
  w.EndObject().EndObject();
  return w.Take();
}

std::string GroupDelaysJson(const GroupDelayMap& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, d] : m) w.Key(name).Int(d);
  w.EndObject();
  return w.Take();
}

}  // namespace tamrix::kernel_api
