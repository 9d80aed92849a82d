#include "app/subscription/records.h"

#include "app/json/decode.h"
#include "app/json/writer.h"

#include <boost/json/object.hpp>

#include <limits>

namespace tamrix::subscription {

namespace {

namespace bj = boost::json;

void OptInt(std::string& out, const std::optional<int64_t>& v) {
  if (v) {
    out += std::to_string(*v);
  } else {
    out += "null";
  }
}

void Member(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
}

json::Error Err(std::string m) { return json::Error{std::move(m), 0, 0}; }

json::Error Expecting(const bj::value& v, std::string_view record) {
  return Err(json::InvalidType(v, "struct " + std::string(record)));
}

// Numbers without fraction or exponent only; the reader keeps 5.0 and 1e2
// as doubles, so they fail here.
Expected<int64_t, json::Error> Int(const bj::value& v, int64_t lo, int64_t hi, std::string_view key) {
  int64_t n = 0;
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64()) {
    return Fail(Err(json::InvalidValue(v, "i64") + " in `" + std::string(key) + "`"));
  } else {
    return Fail(Err(json::InvalidType(v, "an integer") + " in `" + std::string(key) + "`"));
  }
  if (n < lo || n > hi) {
    return Fail(Err(json::InvalidValue(v, hi == std::numeric_limits<int32_t>::max() ? "i32" : "i64") + " in `" +
                    std::string(key) + "`"));
  }
  return n;
}

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

Expected<bool, json::Error> Bool(const bj::value& v, std::string_view key) {
  if (!v.is_bool()) return Fail(Err(json::InvalidType(v, "a boolean") + " in `" + std::string(key) + "`"));
  return v.get_bool();
}

template <typename T, typename F>
Expected<std::optional<T>, json::Error> Optional(const bj::value& v, F&& read) {
  if (v.is_null()) return std::optional<T>();
  auto r = read(v);
  if (!r) return Fail(std::move(r).error());
  return std::optional<T>(static_cast<T>(*r));
}

}  // namespace

void SerializeSubscribeData(std::string& out, const SubscribeData& d) {
  out.push_back('{');
  Member(out, "plan", true);
  if (d.plan) {
    out += "{\"id\":" + std::to_string(d.plan->id) + ",\"name\":" + json::Quote(d.plan->name) + ",\"price_types\":[";
    for (size_t i = 0; i < d.plan->price_types.size(); ++i) {
      if (i) out.push_back(',');
      out += std::to_string(d.plan->price_types[i]);
    }
    out += "]}";
  } else {
    out += "null";
  }
  Member(out, "reset_day");
  OptInt(out, d.reset_day ? std::optional<int64_t>(*d.reset_day) : std::nullopt);
  Member(out, "is_available");
  out += d.is_available ? "true" : "false";
  Member(out, "is_traffic_depleted");
  out += d.is_traffic_depleted ? "true" : "false";
  Member(out, "is_expired");
  out += d.is_expired ? "true" : "false";
  Member(out, "is_suspend");
  out += d.is_suspend ? "true" : "false";
  Member(out, "suspend_type");
  OptInt(out, d.suspend_type);
  Member(out, "recovery_at");
  OptInt(out, d.recovery_at);
  Member(out, "expired_at");
  OptInt(out, d.expired_at);
  Member(out, "u");
  out += std::to_string(d.u);
  Member(out, "d");
  out += std::to_string(d.d);
  Member(out, "quota_bytes");
  out += std::to_string(d.quota_bytes);
  Member(out, "temp_quota_bytes");
  out += std::to_string(d.temp_quota_bytes);
  out.push_back('}');
}

void SerializeAvailabilitySnapshot(std::string& out, const AvailabilitySnapshot& s) {
  out += "{\"data\":";
  if (s.data) {
    SerializeSubscribeData(out, *s.data);
  } else {
    out += "null";
  }
  Member(out, "last_checked_at_ms");
  OptInt(out, s.last_checked_at_ms);
  Member(out, "last_error");
  out += s.last_error ? json::Quote(*s.last_error) : std::string("null");
  out.push_back('}');
}

std::string AvailabilitySnapshotJson(const AvailabilitySnapshot& s) {
  std::string out;
  SerializeAvailabilitySnapshot(out, s);
  return out;
}

std::string SerializeCachedSnapshot(int64_t checked_at_ms, const SubscribeData& d) {
  std::string out = "{\"checked_at_ms\":" + std::to_string(checked_at_ms) + ",\"data\":";
  SerializeSubscribeData(out, d);
  out.push_back('}');
  return out;
}

Expected<std::optional<PlanItem>, json::Error> DeserializePlanItem(const bj::value& v) {
  if (v.is_null()) return std::optional<PlanItem>();
  if (!v.is_object()) return Fail(Expecting(v, "PlanItem"));
  PlanItem p;
  // The reader has already refused a key given twice.
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    const bj::value& m = kv.value();
    if (k == "id") {
      auto r = Int(m, kI64Min, kI64Max, k);
      if (!r) return Fail(std::move(r).error());
      p.id = *r;
    } else if (k == "name") {
      if (!m.is_string()) return Fail(Err(json::InvalidType(m, "a string") + " in `name`"));
      p.name = std::string(m.get_string());
    } else if (k == "price_types") {
      if (!m.is_array()) return Fail(Err(json::InvalidType(m, "a sequence") + " in `price_types`"));
      for (const auto& e : m.get_array()) {
        auto r = Int(e, kI32Min, kI32Max, k);
        if (!r) return Fail(std::move(r).error());
        p.price_types.push_back(static_cast<int32_t>(*r));
      }
    }
  }
  return std::optional<PlanItem>(std::move(p));
}

Expected<SubscribeData, json::Error> DeserializeSubscribeData(const bj::value& v) {
  if (!v.is_object()) return Fail(Expecting(v, "SubscribeData"));
  SubscribeData d;
  auto i64 = [](std::string_view k) { return [k](const bj::value& x) { return Int(x, kI64Min, kI64Max, k); }; };
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    const bj::value& m = kv.value();
    Expected<void, json::Error> ok;
    auto set_bool = [&](bool& field) {
      auto r = Bool(m, k);
      if (!r) return Expected<void, json::Error>(Fail(std::move(r).error()));
      field = *r;
      return Expected<void, json::Error>();
    };
    auto set_int = [&](int64_t& field) {
      auto r = Int(m, kI64Min, kI64Max, k);
      if (!r) return Expected<void, json::Error>(Fail(std::move(r).error()));
      field = *r;
      return Expected<void, json::Error>();
    };
    auto set_opt = [&](std::optional<int64_t>& field) {
      auto r = Optional<int64_t>(m, i64(k));
      if (!r) return Expected<void, json::Error>(Fail(std::move(r).error()));
      field = *r;
      return Expected<void, json::Error>();
    };
    if (k == "plan") {
      auto r = DeserializePlanItem(m);
      if (!r) return Fail(std::move(r).error());
      d.plan = std::move(r).value();
    } else if (k == "reset_day") {
      auto r = Optional<int32_t>(m, [k](const bj::value& x) { return Int(x, kI32Min, kI32Max, k); });
      if (!r) return Fail(std::move(r).error());
      d.reset_day = *r;
    } else if (k == "is_available") {
      ok = set_bool(d.is_available);
    } else if (k == "is_traffic_depleted") {
      ok = set_bool(d.is_traffic_depleted);
    } else if (k == "is_expired") {
      ok = set_bool(d.is_expired);
    } else if (k == "is_suspend") {
      ok = set_bool(d.is_suspend);
    } else if (k == "suspend_type") {
      ok = set_opt(d.suspend_type);
    } else if (k == "recovery_at") {
      ok = set_opt(d.recovery_at);
    } else if (k == "expired_at") {
      ok = set_opt(d.expired_at);
    } else if (k == "u") {
      ok = set_int(d.u);
    } else if (k == "d") {
      ok = set_int(d.d);
    } else if (k == "quota_bytes") {
      ok = set_int(d.quota_bytes);
    } else if (k == "temp_quota_bytes") {
      ok = set_int(d.temp_quota_bytes);
    }
    if (!ok) return Fail(std::move(ok).error());
  }
  return d;
}

Expected<SubscribeData, json::Error> DecodeSubscribeResponse(std::string_view body) {
  auto v = json::Read(body);
  if (!v) return Fail(std::move(v).error());
  if (!v->is_object()) return Fail(Expecting(*v, "SubscribeResponse"));
  const auto& o = v->get_object();
  auto it = o.find("data");
  if (it == o.end()) return Fail(Err(json::MissingField("data")));
  return DeserializeSubscribeData(it->value());
}

Expected<SubscribeResponse, json::Error> SubscribeResponse::FromJSON(std::string_view body) {
  auto d = DecodeSubscribeResponse(body);
  if (!d) return Fail(std::move(d).error());
  return SubscribeResponse{std::move(d).value()};
}

Expected<CachedSnapshot, json::Error> DeserializeCachedSnapshot(std::string_view text) {
  auto v = json::Read(text);
  if (!v) return Fail(std::move(v).error());
  if (!v->is_object()) return Fail(Expecting(*v, "CachedSnapshot"));
  const auto& o = v->get_object();
  auto at = o.find("checked_at_ms");
  if (at == o.end()) return Fail(Err(json::MissingField("checked_at_ms")));
  auto dt = o.find("data");
  if (dt == o.end()) return Fail(Err(json::MissingField("data")));
  auto ms = Int(at->value(), kI64Min, kI64Max, "checked_at_ms");
  if (!ms) return Fail(std::move(ms).error());
  auto d = DeserializeSubscribeData(dt->value());
  if (!d) return Fail(std::move(d).error());
  return CachedSnapshot{*ms, std::move(d).value()};
}

}  // namespace tamrix::subscription
