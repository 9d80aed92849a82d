// Writes the command table (names and argument keys, in table order) as
// JSON on standard output, for the web UI's contract test.
#include "app/commands/table.h"
#include "app/json/writer.h"

#include <cstdio>

int main() {
  tamrix::json::Writer w;
  w.BeginArray();
  for (const auto& c : tamrix::commands::AppCommands()) {
    w.BeginObject().Key("name").String(c.name).Key("args").BeginArray();
    for (auto a : c.args) {
      if (!a.empty()) w.String(a);
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  std::fputs(w.str().c_str(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
