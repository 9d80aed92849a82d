// Unpack on arbitrary bytes; whatever reads must pack, read back equal,
// pack again to the same bytes, print, and truncate to fit.
#include "core/common/dnsmsg/dnsmsg.h"

#include <cstdlib>

namespace dm = veltrane::dnsmsg;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The same bytes as a name in presentation form: it packs exactly when it
// is valid, and reads back as an equal name that packs to the same bytes.
void CheckName(std::string_view text) {
  dm::Msg q;
  q.Question.push_back({std::string(text), dm::TypeA, dm::ClassINET});
  auto w = dm::Pack(q);
  Check(w.ok() == dm::IsValidName(text));
  Check(dm::EqualNames(text, text));
  if (!w.ok()) return;
  auto back = dm::Unpack(*w);
  Check(back.ok());
  Check(dm::EqualNames(back->Question[0].Name, text));
  auto again = dm::Pack(*back);
  Check(again.ok() && *again == *w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size <= 1024) CheckName({reinterpret_cast<const char*>(data), size});
  auto m = dm::Unpack({data, size});
  if (!m.ok()) {
    Check(!m.error().Message().empty());
    return 0;
  }
  Check(!m->String().empty());

  std::vector<uint8_t> out;
  for (bool compress : {true, false}) {
    veltrane::Error e = dm::Pack(*m, out, {compress});
    if (e) {
      // Only growth past the 16-bit limit may stop a message that read.
      Check(e.Is(dm::ErrMessageTooLarge));
      continue;
    }
    auto back = dm::Unpack(out);
    Check(back.ok());
    Check(*back == *m);
    std::vector<uint8_t> again;
    Check(!dm::Pack(*back, again, {compress}));
    Check(again == out);
  }

  // Truncation to a size taken from the input fits whenever the question
  // and the OPT records alone do, and keeps both.
  size_t limit = dm::MinMsgSize + (size > 0 ? data[0] * 16u : 0u);
  dm::Msg t = *m;
  t.Truncate(limit);
  dm::Msg base;
  base.Question = m->Question;
  base.Rcode = m->Rcode;
  for (const auto& rr : m->Additional) {
    if (rr.Type == dm::TypeOPT) base.Additional.push_back(rr);
  }
  Check(t.Question == m->Question);
  size_t opts = 0;
  for (const auto& rr : t.Additional) opts += rr.Type == dm::TypeOPT;
  Check(opts == base.Additional.size());
  auto b = dm::Pack(base);
  auto tp = dm::Pack(t);
  if (b.ok() && b->size() <= limit) {
    Check(tp.ok() && tp->size() <= limit);
    if (t.Answer.size() + t.Authority.size() + t.Additional.size() <
        m->Answer.size() + m->Authority.size() + m->Additional.size()) {
      Check(t.Truncated);
    }
  }
  return 0;
}
