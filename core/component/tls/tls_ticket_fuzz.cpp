// The readers of resumption: a TLS 1.3 NewSessionTicket body, the contents
// our server seals into a ticket, and a ticket to open. The first byte
// chooses the reader. A ticket's contents that decode must encode to the
// same bytes.
#include "core/component/tls/session.h"
#include "core/component/tls/tls13.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::tls;
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      ClientSessionState tmpl;
      tmpl.Version = VersionTLS13;
      tmpl.CipherSuite = own::TLS_AES_128_GCM_SHA256;
      tmpl.Secret.assign(32, 7);
      auto s = own::SessionFromTicket(tmpl, in, std::chrono::system_clock::now());
      if (s.ok() && *s && ((*s)->Ticket.empty() || (*s)->Secret.size() != 32)) std::abort();
      break;
    }
    case 1: {
      auto t = own::TicketContents::Decode(in);
      if (t && t->Encode() != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
      break;
    }
    case 2: {
      if (in.empty()) break;  // no ticket is empty
      static const std::vector<own::TicketKey> keys = {own::TicketKey{1}, own::TicketKey{2}};
      auto plain = own::OpenTicket(keys, in);
      // Only a ticket sealed under one of the keys opens; none can be forged.
      if (plain) std::abort();
      auto sealed = own::SealTicket(keys, in);
      auto back = own::OpenTicket(std::span<const own::TicketKey>(keys).subspan(1, 1), sealed);
      if (back || own::OpenTicket(keys, sealed) != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
      break;
    }
  }
  return 0;
}
