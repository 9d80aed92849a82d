// The browser profiles of XHTTP requests: each makes a request look like a
// script's background fetch in that browser, with versions that move with
// the calendar (and a little random lag, as real installations have).
#include "core/transport/xhttp/internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <ctime>

namespace veltrane::transport::xhttp {

namespace {

constexpr int64_t kDay = 86400;

int64_t Days(int64_t unixSeconds) {
  // Rounded down, also before 1970.
  return unixSeconds >= 0 ? unixSeconds / kDay : -((-unixSeconds + kDay - 1) / kDay);
}

// 00:00 UTC of a civil date, in Unix seconds.
int64_t DateSeconds(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return duration_cast<seconds>(sys_days(year(y) / month(m) / day(d)).time_since_epoch()).count();
}

// A uniform draw in [0, 1) with 53 random bits.
double R() { return static_cast<double>(FastRand()() >> 11) * 0x1.0p-53; }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr std::array<int, 25> kSafariMinor = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};
constexpr std::array<std::string_view, 11> kGreaseChars = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
constexpr std::array<std::string_view, 3> kGreaseVersions = {"8", "99", "24"};
constexpr std::array<std::array<int, 3>, 6> kOrders = {{{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};

struct Profiles {
  int chrome, firefox;
  std::string safari, curl;
  std::string chromeUA, edgeUA, firefoxUA, safariUA, curlUA;
  std::string chromeCH, edgeCH;
};

const Profiles& P() {
  static const Profiles p = [] {
    Profiles p;
    const int64_t now = NowSeconds();
    p.chrome = ChromeVersionAt(now, static_cast<int>(std::floor(105 * std::pow(R(), 2))));
    p.firefox = FirefoxVersionAt(now, static_cast<int>(std::floor(50 * std::pow(R(), 2))));
    p.curl = CurlVersionAt(now, static_cast<int>(std::floor(165 * std::pow(R(), 2))));
    p.safari = SafariVersionAt(now, static_cast<int>(std::floor(75 * std::pow(R(), 3))));
    const std::string v = std::to_string(p.chrome), f = std::to_string(p.firefox);
    p.chromeUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + v +
                 ".0.0.0 Safari/537.36";
    p.edgeUA = p.chromeUA + " Edg/" + v + ".0.0.0";
    p.firefoxUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + f + ".0) Gecko/20100101 Firefox/" + f + ".0";
    p.safariUA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
                 p.safari + " Safari/605.1.15";
    p.curlUA = "curl/" + p.curl;
    p.chromeCH = getGreasedChUa(p.chrome, "chrome");
    p.edgeCH = getGreasedChUa(p.chrome, "edge");
    return p;
  }();
  return p;
}

}  // namespace

int ChromeVersionAt(int64_t unixSeconds, int jitterDays) {
  const int64_t d = Days(unixSeconds) - Days(DateSeconds(2026, 1, 13)) - jitterDays - 35;
  // The brand list indexes its tables with the version: never below 0.
  return static_cast<int>(std::max<int64_t>(0, 144 + d / 35));
}

int FirefoxVersionAt(int64_t unixSeconds, int jitterDays) {
  const int64_t d = Days(unixSeconds) - Days(DateSeconds(2024, 7, 29)) - jitterDays - 25;
  return static_cast<int>(128 + d / 30);
}

std::string CurlVersionAt(int64_t unixSeconds, int jitterDays) {
  const int64_t d = Days(unixSeconds) - Days(DateSeconds(2023, 3, 20)) - jitterDays - 60;
  return "8." + std::to_string(d / 57) + ".0";
}

std::string SafariVersionAt(int64_t unixSeconds, int jitterDays) {
  using namespace std::chrono;
  const auto day = floor<days>(sys_seconds(seconds(unixSeconds)));
  int y = static_cast<int>(year_month_day(day).year());
  int64_t anchor = DateSeconds(y, 9, 23) + int64_t(jitterDays) * kDay;
  if (unixSeconds < anchor) {
    y--;
    anchor = DateSeconds(y, 9, 23) + int64_t(jitterDays) * kDay;
  }
  const int64_t k = std::clamp<int64_t>((unixSeconds - anchor) / 1296000, 0, kSafariMinor.size() - 1);
  return std::to_string(y - 1999) + "." + std::to_string(kSafariMinor[static_cast<size_t>(k)]);
}

int ChromeVersion() { return P().chrome; }
int FirefoxVersion() { return P().firefox; }
std::string SafariVersion() { return P().safari; }
std::string CurlVersion() { return P().curl; }

std::vector<std::string> getUngreasedChUa(int v, std::string_view browser) {
  const auto entry = [](std::string_view brand, std::string_view version) {
    return fmt::format("\"{}\";v=\"{}\"", brand, version);
  };
  const std::string grease = fmt::format("Not{}A{}Brand", kGreaseChars[static_cast<size_t>(v % 11)],
                                         kGreaseChars[static_cast<size_t>((v + 1) % 11)]);
  const std::string ver = std::to_string(v);
  return {entry(grease, kGreaseVersions[static_cast<size_t>(v % 3)]), entry("Chromium", ver),
          entry(browser == "edge" ? "Microsoft Edge" : "Google Chrome", ver)};
}

std::string getGreasedChUa(int v, std::string_view browser) {
  const auto entries = getUngreasedChUa(v, browser);
  const auto& order = kOrders[static_cast<size_t>(v % 6)];
  std::array<std::string, 3> pos;
  for (size_t i = 0; i < 3; i++) pos[static_cast<size_t>(order[i])] = entries[i];
  return pos[0] + ", " + pos[1] + ", " + pos[2];
}

void TryDefaultHeadersWith(HeaderMap& h, std::string_view kind) {
  std::string profile = "chrome";
  if (const std::string* ua = h.Find("User-Agent")) {
    if (*ua != "chrome" && *ua != "edge" && *ua != "firefox" && *ua != "safari" && *ua != "curl" &&
        *ua != kClientKeyword)
      return;
    profile = *ua;
  }
  applyMasqueradedHeaders(h, profile, kind);
}

void applyMasqueradedHeaders(HeaderMap& h, std::string_view browser, std::string_view kind) {
  const Profiles& p = P();
  const bool chromium = browser == "chrome" || browser == "edge";
  if (chromium) {
    // Kept in this spelling, so HTTP/1.1 sends them so.
    h.Set("Sec-CH-UA", browser == "edge" ? p.edgeCH : p.chromeCH);
    h.Set("Sec-CH-UA-Mobile", "?0");
    h.Set("Sec-CH-UA-Platform", "\"Windows\"");
  }
  if (chromium || browser == "firefox") h.Set("DNT", "1");
  if (browser == "chrome") h.Set("User-Agent", p.chromeUA);
  else if (browser == "edge") h.Set("User-Agent", p.edgeUA);
  else if (browser == "firefox") h.Set("User-Agent", p.firefoxUA);
  else if (browser == "safari") h.Set("User-Agent", p.safariUA);
  else if (browser == "curl") h.Set("User-Agent", p.curlUA);
  else if (browser == kClientKeyword) h.Del("User-Agent");
  if (browser == "curl" || browser == kClientKeyword) return;
  h.Set("Accept-Language", browser == "firefox" ? "en-US,en;q=0.5" : "en-US,en;q=0.9");
  if (kind != "fetch") return;
  h.Set("Sec-Fetch-Mode", "cors");
  h.Set("Sec-Fetch-Dest", "empty");
  h.Set("Sec-Fetch-Site", "same-origin");
  const auto setAbsent = [&](std::string_view name, std::string value) {
    if (!h.Has(name)) h.Set(name, std::move(value));
  };
  setAbsent("Priority", chromium ? "u=1, i" : browser == "safari" ? "u=3, i" : "u=4");
  setAbsent("Cache-Control", "no-cache");
  setAbsent("Pragma", "no-cache");
  setAbsent("Accept", "*/*");
}

}  // namespace veltrane::transport::xhttp
