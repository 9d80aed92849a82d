// The Session readers on any text: a record read back from its own JSON form
// is the same record, and a failure's message never carries a byte of a
// string value read from the input.
#include "app/session_store/session.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using tamrix::session_store::ReadSession;
using tamrix::session_store::ReadSessionMember;
using tamrix::session_store::SessionToJson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto r : {ReadSession(text), ReadSessionMember(text, "data", "struct RefreshResponse")}) {
    if (r) {
      auto again = ReadSession(SessionToJson(*r));
      if (!again || !(*again == *r)) std::abort();
    } else if (r.error().message.find("\"") != std::string::npos) {
      // Messages quote nothing from the input.
      std::abort();
    }
  }
  return 0;
}
