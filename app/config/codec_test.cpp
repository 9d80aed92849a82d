#include "app/config/codec.h"

#include "app/json/reader.h"
#include "app/json/writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace tamrix::config {
namespace {

// No VELTRANE_CONFIG_GENERAL_ variable leaks in from the environment.
class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VELTRANE_CONFIG_GENERAL_APP_LOG_DAYS", "VELTRANE_CONFIG_GENERAL_AUTOSTART",
                          "VELTRANE_CONFIG_GENERAL_SILENT", "VELTRANE_CONFIG_GENERAL_ADMINAUTOSTART"}) {
      unsetenv(v);
    }
  }
};

boost::json::value J(std::string_view text) {
  auto v = json::Read(text);
  if (!v) throw std::invalid_argument("bad test JSON: " + v.error().Display());
  return std::move(v).value();
}

constexpr std::string_view kDefaultFile = R"({
  "version": 1,
  "general": {
    "appLogDays": "30",
    "autostart": true,
    "silent": false,
    "adminAutostart": false
  },
  "sync": {
    "interval": "six-hourly"
  },
  "sysproxy": null,
  "tun": null,
  "dns": null,
  "sniffer": null,
  "kelvan": null,
  "resources": null,
  "customRules": {
    "masterEnabled": true,
    "rules": []
  },
  "subscriptionRules": {
    "masterEnabled": true,
    "disabledLines": []
  },
  "lastKnownProxyGroups": [],
  "dnsOrigin": null
})";

TEST_F(CodecTest, DefaultDocumentIsByteExact) {
  EXPECT_EQ(SettingsToFileText(DefaultSettings()), kDefaultFile);
  EXPECT_EQ(SettingsToJson(DefaultSettings()),
            R"({"version":1,"general":{"appLogDays":"30","autostart":true,"silent":false,"adminAutostart":false},)"
            R"("sync":{"interval":"six-hourly"},"sysproxy":null,"tun":null,"dns":null,"sniffer":null,"kelvan":null,)"
            R"("resources":null,"customRules":{"masterEnabled":true,"rules":[]},)"
            R"("subscriptionRules":{"masterEnabled":true,"disabledLines":[]},"lastKnownProxyGroups":[],"dnsOrigin":null})");
}

TEST_F(CodecTest, FilledDocumentIndentsNestedValuesAndSortsSectionKeys) {
  Settings s = DefaultSettings();
  s.dns = J(R"({"z":{"b":[1,{"y":"a:b,c"}],"a":{}},"enable":true})");
  s.custom_rules.rules.push_back(CustomRule{"r1", "DOMAIN", "a\"b", "DIRECT", true, {}});
  s.last_known_proxy_groups = {"Proxy", "Auto é"};
  s.dns_origin = "1.1.1.1";
  std::string text = SettingsToFileText(s);
  EXPECT_NE(text.find(R"(  "dns": {
    "enable": true,
    "z": {
      "a": {},
      "b": [
        1,
        {
          "y": "a:b,c"
        }
      ]
    }
  },)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(    "rules": [
      {
        "id": "r1",
        "ruleType": "DOMAIN",
        "value": "a\"b",
        "target": "DIRECT",
        "enabled": true,
        "flags": []
      }
    ])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"lastKnownProxyGroups\": [\n    \"Proxy\",\n    \"Auto é\"\n  ],\n  \"dnsOrigin\": \"1.1.1.1\"\n}"),
            std::string::npos);
  // What the application writes reads back to the same record.
  auto back = DeserializeSettings(text);
  ASSERT_TRUE(back.ok()) << back.error().Display();
  EXPECT_EQ(*back, s);
}

std::string Nest(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(CodecTest, ReaderTable) {
  using Check = std::function<void(const Settings&)>;
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted; else the start of the error's display text
    Check check = nullptr;
  } cases[] = {
      // Framing.
      {"{}", nullptr, [](const Settings& s) { EXPECT_EQ(s, DefaultSettings()); }},
      {"[]", nullptr, [](const Settings& s) { EXPECT_EQ(s, DefaultSettings()); }},
      {" \t\r\n{ \"version\" : 3 }\n ", nullptr, [](const Settings& s) { EXPECT_EQ(s.version, 3u); }},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{\"version\":1} \x0b", "trailing characters"},
      // Duplicate keys, even after null, at every level.
      {R"({"sync":{},"sync":{}})", "duplicate field `sync` at line 1 column 17"},
      {R"({"tun":null,"tun":{}})", "duplicate field `tun`"},
      {R"({"general":{"silent":true,"silent":false}})", "duplicate field `silent`"},
      // Nesting: the document is the first level; 127 pass, 128 fail.
      {"{\"tun\":" + Nest(126) + "}", nullptr, [](const Settings& s) { EXPECT_TRUE(s.tun.has_value()); }},
      {"{\"tun\":" + Nest(127) + "}", "recursion limit exceeded at line 1 column 134"},
      // Array form.
      {"[2]", nullptr,
       [](const Settings& s) {
         Settings want = DefaultSettings();
         want.version = 2;
         EXPECT_EQ(s, want);
       }},
      {"[1,{},{},null,null,null,null,null,null,{},{},[],null,5]", "trailing characters"},
      // Sections.
      {R"({"tun":null})", nullptr, [](const Settings& s) { EXPECT_FALSE(s.tun.has_value()); }},
      {R"({"tun":[1,"x"],"kelvan":"text"})", nullptr,
       [](const Settings& s) {
         EXPECT_EQ(json::Write(*s.tun), R"([1,"x"])");
         EXPECT_EQ(json::Write(*s.kelvan), R"("text")");
       }},
      {R"({"general":{"silent":true}})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s.general, (GeneralConfig{"30", true, true, false})); }},
      {R"({"general":["7",false]})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s.general, (GeneralConfig{"7", false, false, false})); }},
      {R"({"general":null})", "invalid type: null, expected struct GeneralConfig"},
      {R"({"sync":null})", "invalid type: null, expected struct SyncSettings"},
      {R"({"customRules":null})", "invalid type: null, expected struct CustomRulesConfig"},
      {R"({"lastKnownProxyGroups":null})", "invalid type: null, expected a sequence"},
      {R"({"lastKnownProxyGroups":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"dnsOrigin":null})", nullptr, [](const Settings& s) { EXPECT_FALSE(s.dns_origin.has_value()); }},
      {R"({"dnsOrigin":5})", "invalid type: integer `5`, expected a string"},
      {R"({"Version":3,"extra":{"deep":[1,{"a":null}]}})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s, DefaultSettings()); }},
      {R"({"extra":[1,})", "expected value"},
      // Typed values.
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":4294967295})", nullptr, [](const Settings& s) { EXPECT_EQ(s.version, 4294967295u); }},
      {R"({"general":{"appLogDays":30}})", "invalid type: integer `30`, expected a string"},
      {R"({"general":{"autostart":"true"}})", "invalid type: string \"true\", expected a boolean"},
      // The interval.
      {R"({"sync":{"interval":"Daily"}})",
       "unknown variant `Daily`, expected one of `manual`, `hourly`, `six-hourly`, `daily`"},
      {R"({"sync":{"interval":{"daily":null}}})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s.sync.interval, SyncInterval::Daily); }},
      {R"({"sync":{"interval":3}})", "expected value"},
      {R"({"sync":{}})", nullptr, [](const Settings& s) { EXPECT_EQ(s.sync.interval, SyncInterval::SixHourly); }},
      {R"({"sync":[]})", nullptr, [](const Settings& s) { EXPECT_EQ(s.sync.interval, SyncInterval::SixHourly); }},
      {R"({"sync":["hourly"]})", nullptr, [](const Settings& s) { EXPECT_EQ(s.sync.interval, SyncInterval::Hourly); }},
      // Custom rules.
      {R"({"customRules":{"rules":[{"id":"a","ruleType":"b","value":"c","target":"d"}]}})",
       "missing field `enabled`"},
      {R"({"customRules":{"rules":[["a","b","c","d"]]}})", "invalid length 4, expected struct CustomRule with 6 elements"},
      {R"({"customRules":{"rules":[["a","b","c","d",true,[],1]]}})", "trailing characters"},
      {R"({"customRules":{"masterEnabled":false,"rules":[{"id":"a","ruleType":"b","value":"c","target":"d","enabled":true,"x":1},["e","f","g","h",false,["no-resolve"]]]}})",
       nullptr,
       [](const Settings& s) {
         EXPECT_FALSE(s.custom_rules.master_enabled);
         ASSERT_EQ(s.custom_rules.rules.size(), 2u);
         EXPECT_EQ(s.custom_rules.rules[0], (CustomRule{"a", "b", "c", "d", true, {}}));
         EXPECT_EQ(s.custom_rules.rules[1], (CustomRule{"e", "f", "g", "h", false, {"no-resolve"}}));
       }},
      {R"({"subscriptionRules":{"disabledLines":["DOMAIN,x,DIRECT"]}})", nullptr,
       [](const Settings& s) {
         EXPECT_TRUE(s.subscription_rules.master_enabled);
         EXPECT_EQ(s.subscription_rules.disabled_lines, std::vector<std::string>{"DOMAIN,x,DIRECT"});
       }},
      {"5", "invalid type: integer `5`, expected struct Settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    auto r = DeserializeSettings(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Display();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Display().rfind(c.error, 0), 0u) << r.error().Display();
    }
  }
}

TEST_F(CodecTest, MissingGeneralMembersTakeTheEnvironmentsDefault) {
  setenv("VELTRANE_CONFIG_GENERAL_AUTOSTART", "false", 1);
  setenv("VELTRANE_CONFIG_GENERAL_APP_LOG_DAYS", " 7 ", 1);
  auto r = DeserializeSettings(R"({"general":{"silent":true}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->general, (GeneralConfig{"7", false, true, false}));
  // A member the document gives is never replaced.
  r = DeserializeSettings(R"({"general":{"autostart":true}})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->general.autostart);
  r = DeserializeSettings("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->general, (GeneralConfig{"7", false, false, false}));
}

TEST_F(CodecTest, LegacySyncSettings) {
  struct Case {
    const char* text;
    std::optional<SyncInterval> want;
  } cases[] = {
      {R"({"interval":"daily","other":5})", SyncInterval::Daily},
      {R"({"interval":"daily"} {"interval":"hourly"})", std::nullopt},
      {R"(["manual"])", SyncInterval::Manual},
      {R"({})", SyncInterval::SixHourly},
      {R"({"interval":"weekly"})", std::nullopt},
      {R"({"interval":"hourly","interval":"daily"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = DeserializeSyncSettings(c.text);
    EXPECT_EQ(r.ok(), c.want.has_value()) << c.text;
    if (r.ok() && c.want) {
      EXPECT_EQ(r->interval, *c.want) << c.text;
    }
  }
}

TEST_F(CodecTest, ApplySectionTable) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;  // the display text, nullptr when it applies
    std::function<void(const Settings&)> check = nullptr;
  } cases[] = {
      {"tun", "null", nullptr, [](const Settings& s) { EXPECT_FALSE(s.tun.has_value()); }},
      {"dns", R"({"z":1,"m":{"b":2,"a":1},"a":0})", nullptr,
       [](const Settings& s) { EXPECT_EQ(json::Write(*s.dns), R"({"a":0,"m":{"a":1,"b":2},"z":1})"); }},
      {"resources", "[1,true]", nullptr, [](const Settings& s) { EXPECT_EQ(json::Write(*s.resources), "[1,true]"); }},
      {"general", R"({"autostart":false})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s.general, (GeneralConfig{"30", false, false, false})); }},
      {"general", R"({"appLogDays":30})", "invalid settings json: invalid type: integer `30`, expected a string"},
      {"general", R"(["never",true,true,true,1])", "invalid settings json: trailing characters"},
      {"general", R"("x")", "invalid settings json: invalid type: string \"x\", expected struct GeneralConfig"},
      {"sync", R"({"interval":"hourly","x":1})", nullptr,
       [](const Settings& s) { EXPECT_EQ(s.sync.interval, SyncInterval::Hourly); }},
      {"sync", R"({})", nullptr, [](const Settings& s) { EXPECT_EQ(s.sync.interval, SyncInterval::SixHourly); }},
      {"sync", R"({"interval":3})", "invalid settings json: invalid type: integer `3`, expected string or map"},
      {"sync", R"({"interval":"weekly"})",
       "invalid settings json: unknown variant `weekly`, expected one of `manual`, `hourly`, `six-hourly`, `daily`"},
      {"customRules", R"({"rules":[{"id":"1","ruleType":"match","value":"","target":"Proxy","enabled":true}]})",
       nullptr,
       [](const Settings& s) {
         ASSERT_EQ(s.custom_rules.rules.size(), 1u);
         EXPECT_TRUE(s.custom_rules.master_enabled);
         EXPECT_TRUE(s.custom_rules.rules[0].flags.empty());
       }},
      {"customRules", R"({"rules":{}})", "invalid settings json: invalid type: map, expected a sequence"},
      {"subscriptionRules", R"([false,["a"]])", nullptr,
       [](const Settings& s) {
         EXPECT_FALSE(s.subscription_rules.master_enabled);
         EXPECT_EQ(s.subscription_rules.disabled_lines, std::vector<std::string>{"a"});
       }},
      {"subscriptionRules", R"(5)", "invalid settings json: invalid type: integer `5`, expected struct SubscriptionRulesConfig"},
      {"Tun", "{}", "unknown settings section: Tun"},
      {"dnsOrigin", "\"x\"", "unknown settings section: dnsOrigin"},
      {"version", "2", "unknown settings section: version"},
      {"lastKnownProxyGroups", "[]", "unknown settings section: lastKnownProxyGroups"},
      {"", "{}", "unknown settings section: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    Settings s = DefaultSettings();
    s.general = GeneralConfig{"90", true, true, true};
    s.tun = J(R"({"old":true})");
    s.sync.interval = SyncInterval::Daily;
    const Settings before = s;
    auto r = ApplySection(s, c.name, J(c.value));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Display(), c.error);
      EXPECT_EQ(s, before) << "a failed apply changes nothing";
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Display();
      c.check(s);
    }
  }
}

TEST_F(CodecTest, SeedSectionDecoding) {
  struct Case {
    const char* value;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"([["tun",{}],{"value":1,"name":"dns","extra":true}])", nullptr},
      {R"([["tun"]])", "invalid length 1, expected struct SeedSection with 2 elements"},
      {R"([[]])", "invalid length 0, expected struct SeedSection with 2 elements"},
      {R"([["tun",{},3]])", "invalid length 3, expected fewer elements in array"},
      {R"([{"name":"tun"}])", "missing field `value`"},
      {R"([{"value":1}])", "missing field `name`"},
      {R"([{"name":5,"value":1}])", "invalid type: integer `5`, expected a string"},
      {R"(["tun"])", "invalid type: string \"tun\", expected struct SeedSection"},
      {R"({"name":"tun","value":1})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSeedSections(J(c.value));
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().Display();
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[0].name, "tun");
      EXPECT_EQ((*r)[1].name, "dns");
      EXPECT_EQ(json::Write((*r)[1].value), "1");
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().Display(), c.error) << c.value;
    }
  }
}

}  // namespace
}  // namespace tamrix::config
