// The wire format: Unpack, Pack with name compression, Truncate.
#include "core/common/dnsmsg/internal.h"
#include "core/common/textfmt/textfmt.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace veltrane::dnsmsg {

const Error ErrShortMessage = Error::New("message shorter than its header");
const Error ErrCounts = Error::New("record counts exceed the message size");
const Error ErrTruncated = Error::New("unexpected end of message");
const Error ErrForwardPointer = Error::New("compression pointer does not point backwards");
const Error ErrPointerHops = Error::New("too many compression pointers");
const Error ErrNameTooLong = Error::New("name exceeds 255 bytes");
const Error ErrLabelType = Error::New("unsupported label type");
const Error ErrRdataLength = Error::New("rdata length does not match its contents");
const Error ErrBadRdata = Error::New("malformed rdata");
const Error ErrBadName = Error::New("invalid name");
const Error ErrNotFqdn = Error::New("name is not fully qualified");
const Error ErrRdataMismatch = Error::New("rdata does not match the record type");
const Error ErrMessageTooLarge = Error::New("message exceeds 65535 bytes");
const Error ErrBufferTooSmall = Error::New("buffer too small");
const Error ErrExtendedRcode = Error::New("extended rcode needs an OPT record");
const Error ErrBadSubnet = Error::New("malformed client subnet option");
const Error ErrIdMismatch = Error::New("id mismatch");

namespace {

constexpr size_t kHeaderLen = 12;
constexpr int kMaxPointers = 128;
// Offsets a compression pointer can reach.
constexpr size_t kPointerRange = 0x4000;

// Indexes of RData's alternatives.
enum Shape : size_t {
  kRaw = 0,
  kAddr,
  kName,
  kMX,
  kSOA,
  kTXT,
  kSRV,
  kSVCB,
  kOPT,
  kMINFO,
};
static_assert(std::is_same_v<std::variant_alternative_t<kMINFO, RData>, MINFOData>);
static_assert(std::is_same_v<std::variant_alternative_t<kOPT, RData>, OPTData>);

Shape ShapeOf(uint16_t type) {
  switch (type) {
    case TypeA:
    case TypeAAAA:
      return kAddr;
    case TypeNS:
    case TypeMD:
    case TypeMF:
    case TypeCNAME:
    case TypeMB:
    case TypeMG:
    case TypeMR:
    case TypePTR:
    case TypeDNAME:
      return kName;
    case TypeMX:
      return kMX;
    case TypeSOA:
      return kSOA;
    case TypeTXT:
    case TypeSPF:
      return kTXT;
    case TypeSRV:
      return kSRV;
    case TypeSVCB:
    case TypeHTTPS:
      return kSVCB;
    case TypeOPT:
      return kOPT;
    case TypeMINFO:
      return kMINFO;
    default:
      return kRaw;
  }
}

// Names in these types may be compressed (RFC 1035 types, RFC 3597 4).
bool CompressibleRdata(uint16_t type) {
  switch (type) {
    case TypeNS:
    case TypeMD:
    case TypeMF:
    case TypeCNAME:
    case TypeSOA:
    case TypeMB:
    case TypeMG:
    case TypeMR:
    case TypePTR:
    case TypeMINFO:
    case TypeMX:
      return true;
    default:
      return false;
  }
}

// Types kept as raw data that still carry names, which peers may have
// compressed (RFC 3597 section 4 and a few more): Unpack writes those names
// out in full so the bytes stay valid in any other message.
enum Field : char { kEnd = 0, kFix2 = '2', kFix4 = '4', kFix18 = 'S', kNameField = 'N', kStr = 's', kRest = 'r' };
const char* RawLayout(uint16_t type) {
  switch (type) {
    case 17:  // RP
      return "NN";
    case 18:  // AFSDB
    case 21:  // RT
    case 36:  // KX
      return "2N";
    case 26:  // PX
      return "2NN";
    case 35:  // NAPTR
      return "4sssN";
    case 24:  // SIG
    case 46:  // RRSIG
      return "SNr";
    case 30:  // NXT
    case 47:  // NSEC
      return "Nr";
    default:
      return nullptr;
  }
}

const char* SectionName(int s) {
  static const char* const names[] = {"question", "answer", "authority", "additional"};
  return names[s];
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// ---- Unpack ----

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : p_(d.data()), n_(d.size()) {}

  size_t off = 0;

  size_t Size() const { return n_; }
  bool Have(size_t k, size_t end) const { return off <= end && end - off >= k; }

  // A name starting at off. Bytes before the first pointer lie below end;
  // each pointer goes below the previous target (below itself for the
  // first), so no chain can loop.
  Error Name(std::string& out, size_t end) {
    out.clear();
    size_t pos = off;
    size_t limit = end;
    bool jumped = false;
    size_t last_target = 0;
    int hops = 0;
    size_t wire = 1;  // the root byte
    for (;;) {
      if (pos >= limit) return ErrTruncated;
      uint8_t c = p_[pos];
      switch (c & 0xC0) {
        case 0x00: {
          if (c == 0) {
            if (!jumped) off = pos + 1;
            if (out.empty()) out.push_back('.');
            return {};
          }
          if (limit - pos - 1 < c) return ErrTruncated;
          wire += 1 + c;
          if (wire > MaxNameWireLen) return ErrNameTooLong;
          detail::AppendLabel(out, p_ + pos + 1, c);
          out.push_back('.');
          pos += 1 + c;
          break;
        }
        case 0xC0: {
          if (limit - pos < 2) return ErrTruncated;
          size_t target = static_cast<size_t>(c & 0x3F) << 8 | p_[pos + 1];
          size_t bound = jumped ? last_target : pos;
          if (target >= bound) return ErrForwardPointer;
          if (++hops > kMaxPointers) return ErrPointerHops;
          if (!jumped) {
            off = pos + 2;
            jumped = true;
          }
          last_target = target;
          limit = n_;
          pos = target;
          break;
        }
        default:
          return ErrLabelType;
      }
    }
  }

  uint8_t U8() { return p_[off++]; }
  uint16_t U16() {
    uint16_t v = Get16(p_ + off);
    off += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = Get32(p_ + off);
    off += 4;
    return v;
  }
  void Bytes(std::vector<uint8_t>& out, size_t k) {
    out.assign(p_ + off, p_ + off + k);
    off += k;
  }
  const uint8_t* Here() const { return p_ + off; }

 private:
  const uint8_t* p_;
  size_t n_;
};

Error ReadRdata(Reader& r, uint16_t type, size_t end, RData& data) {
  switch (ShapeOf(type)) {
    case kRaw: {
      RawData d;
      const char* layout = RawLayout(type);
      if (!layout) {
        r.Bytes(d.Bytes, end - r.off);
        data = std::move(d);
        return {};
      }
      std::string name;
      detail::WireName wn;
      for (const char* f = layout; *f != kEnd; ++f) {
        if (*f == kNameField) {
          if (auto e = r.Name(name, end)) return e;
          if (auto e = detail::ParseName(name, wn)) return e;
          d.Bytes.insert(d.Bytes.end(), wn.bytes.begin(), wn.bytes.begin() + wn.len);
          continue;
        }
        size_t n = end - r.off;
        if (*f == kFix2) n = 2;
        if (*f == kFix4) n = 4;
        if (*f == kFix18) n = 18;
        if (*f == kStr) n = r.off < end ? 1 + size_t{*r.Here()} : 1;
        if (!r.Have(n, end)) return ErrBadRdata;
        d.Bytes.insert(d.Bytes.end(), r.Here(), r.Here() + n);
        r.off += n;
      }
      data = std::move(d);
      return {};
    }
    case kAddr: {
      size_t want = type == TypeA ? 4 : 16;
      if (end - r.off != want) return ErrBadRdata;
      AddrData d;
      if (type == TypeA) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), r.Here(), 4);
        d.Addr = netip::IPAddr::V4(b);
      } else {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), r.Here(), 16);
        d.Addr = netip::IPAddr::V6(b);
      }
      r.off = end;
      data = std::move(d);
      return {};
    }
    case kName: {
      NameData d;
      if (auto e = r.Name(d.Target, end)) return e;
      data = std::move(d);
      return {};
    }
    case kMX: {
      MXData d;
      if (!r.Have(2, end)) return ErrBadRdata;
      d.Preference = r.U16();
      if (auto e = r.Name(d.Host, end)) return e;
      data = std::move(d);
      return {};
    }
    case kSOA: {
      SOAData d;
      if (auto e = r.Name(d.Ns, end)) return e;
      if (auto e = r.Name(d.Mbox, end)) return e;
      if (!r.Have(20, end)) return ErrBadRdata;
      d.Serial = r.U32();
      d.Refresh = r.U32();
      d.Retry = r.U32();
      d.Expire = r.U32();
      d.Minttl = r.U32();
      data = std::move(d);
      return {};
    }
    case kTXT: {
      TXTData d;
      while (r.off < end) {
        size_t l = r.U8();
        if (!r.Have(l, end)) return ErrBadRdata;
        d.Txt.emplace_back(reinterpret_cast<const char*>(r.Here()), l);
        r.off += l;
      }
      data = std::move(d);
      return {};
    }
    case kSRV: {
      SRVData d;
      if (!r.Have(6, end)) return ErrBadRdata;
      d.Priority = r.U16();
      d.Weight = r.U16();
      d.Port = r.U16();
      if (auto e = r.Name(d.Target, end)) return e;
      data = std::move(d);
      return {};
    }
    case kSVCB: {
      SVCBData d;
      if (!r.Have(2, end)) return ErrBadRdata;
      d.Priority = r.U16();
      if (auto e = r.Name(d.Target, end)) return e;
      while (r.off < end) {
        if (!r.Have(4, end)) return ErrBadRdata;
        SvcParam p;
        p.Key = r.U16();
        size_t l = r.U16();
        if (!r.Have(l, end)) return ErrBadRdata;
        r.Bytes(p.Value, l);
        d.Params.push_back(std::move(p));
      }
      data = std::move(d);
      return {};
    }
    case kOPT: {
      OPTData d;
      while (r.off < end) {
        if (!r.Have(4, end)) return ErrBadRdata;
        EDNS0Option o;
        o.Code = r.U16();
        size_t l = r.U16();
        if (!r.Have(l, end)) return ErrBadRdata;
        r.Bytes(o.Data, l);
        d.Options.push_back(std::move(o));
      }
      data = std::move(d);
      return {};
    }
    case kMINFO: {
      MINFOData d;
      if (auto e = r.Name(d.Rmailbx, end)) return e;
      if (auto e = r.Name(d.Emailbx, end)) return e;
      data = std::move(d);
      return {};
    }
  }
  return ErrBadRdata;
}

Error ReadRR(Reader& r, RR& rr) {
  if (auto e = r.Name(rr.Name, r.Size())) return e;
  if (!r.Have(10, r.Size())) return ErrTruncated;
  rr.Type = r.U16();
  rr.Class = r.U16();
  rr.Ttl = r.U32();
  size_t rdlen = r.U16();
  if (!r.Have(rdlen, r.Size())) return ErrTruncated;
  size_t end = r.off + rdlen;
  // Empty rdata stands for "no data" in updates, whatever the type.
  if (rdlen == 0 && rr.Type != TypeOPT) {
    rr.Data = RawData{};
    return {};
  }
  Error e = ReadRdata(r, rr.Type, end, rr.Data);
  if (!e && r.off != end) e = ErrRdataLength;
  if (e) return Error::Wrap(TypeString(rr.Type), e);
  return {};
}

// ---- Pack ----

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& v) : vec_(&v) {
    v.resize(std::max(v.capacity(), MinMsgSize));
    data_ = v.data();
    cap_ = v.size();
  }
  explicit Writer(std::span<uint8_t> s) : data_(s.data()), cap_(s.size()) {}

  size_t len = 0;

  bool Failed() const { return too_large_ || too_small_; }
  Error Failure() const { return too_large_ ? ErrMessageTooLarge : ErrBufferTooSmall; }
  const uint8_t* Data() const { return data_; }
  void Finish() {
    if (vec_) vec_->resize(Failed() ? 0 : len);
  }
  void Rewind(size_t l) {
    len = l;
    too_large_ = too_small_ = false;
  }

  void U8(uint8_t v) {
    if (Need(1)) data_[len++] = v;
  }
  void U16(uint16_t v) {
    if (!Need(2)) return;
    data_[len++] = static_cast<uint8_t>(v >> 8);
    data_[len++] = static_cast<uint8_t>(v);
  }
  void U32(uint32_t v) {
    if (!Need(4)) return;
    for (int s = 24; s >= 0; s -= 8) data_[len++] = static_cast<uint8_t>(v >> s);
  }
  void Bytes(const uint8_t* p, size_t k) {
    if (k == 0 || !Need(k)) return;
    std::memcpy(data_ + len, p, k);
    len += k;
  }
  void Put16(size_t at, uint16_t v) {
    if (at + 2 > len) return;
    data_[at] = static_cast<uint8_t>(v >> 8);
    data_[at + 1] = static_cast<uint8_t>(v);
  }

 private:
  bool Need(size_t k) {
    if (Failed()) return false;
    if (len + k > MaxMsgSize) {
      too_large_ = true;
      return false;
    }
    if (len + k <= cap_) return true;
    if (!vec_) {
      too_small_ = true;
      return false;
    }
    size_t nc = std::min(std::max(cap_ * 2, len + k), MaxMsgSize);
    vec_->resize(nc);
    data_ = vec_->data();
    cap_ = nc;
    return true;
  }

  std::vector<uint8_t>* vec_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t cap_ = 0;
  bool too_large_ = false;
  bool too_small_ = false;
};

// A cheap hash of a label and the suffix after it; a match is always
// confirmed against the bytes, so collisions cost only time.
uint32_t MixLabel(uint32_t h, const uint8_t* p, size_t n) {
  uint32_t x = static_cast<uint32_t>(n) | static_cast<uint32_t>(p[n > 1 ? 1 : 0]) << 8 |
               static_cast<uint32_t>(p[n / 2]) << 16 | static_cast<uint32_t>(p[n - 1]) << 24;
  h = (h ^ x) * 0x9E3779B1u;
  return h ^ (h >> 15);
}

class Packer {
 public:
  Packer(Writer& w, bool compress) : w_(w), compress_(compress) {}

  struct Mark {
    size_t len;
    size_t entries;
  };
  Mark Save() const { return {w_.len, n_}; }
  void Restore(Mark m) {
    w_.Rewind(m.len);
    n_ = m.entries;
  }

  void Header(const Msg& m, size_t qd, size_t an, size_t ns, size_t ar) {
    w_.U16(m.Id);
    uint16_t f = static_cast<uint16_t>((m.Opcode & 0xF) << 11 | (m.Rcode & 0xF));
    if (m.Response) f |= 0x8000;
    if (m.Authoritative) f |= 0x0400;
    if (m.Truncated) f |= 0x0200;
    if (m.RecursionDesired) f |= 0x0100;
    if (m.RecursionAvailable) f |= 0x0080;
    if (m.Zero) f |= 0x0040;
    if (m.AuthenticatedData) f |= 0x0020;
    if (m.CheckingDisabled) f |= 0x0010;
    w_.U16(f);
    w_.U16(static_cast<uint16_t>(qd));
    w_.U16(static_cast<uint16_t>(an));
    w_.U16(static_cast<uint16_t>(ns));
    w_.U16(static_cast<uint16_t>(ar));
  }
  void SetCount(int section, size_t n) { w_.Put16(4 + 2 * section, static_cast<uint16_t>(n)); }

  Error Question(const dnsmsg::Question& q) {
    if (auto e = Name(q.Name, true)) return e;
    w_.U16(q.Type);
    w_.U16(q.Class);
    return {};
  }

  // rcode: the message's, for a record of the additional section; an OPT
  // record elsewhere is written as it is.
  Error Record(const RR& rr, std::optional<uint16_t> rcode) {
    if (auto e = Name(rr.Name, true)) return e;
    w_.U16(rr.Type);
    w_.U16(rr.Class);
    uint32_t ttl = rr.Ttl;
    // The upper rcode bits go into the first OPT record; Unpack reads them
    // from there too.
    if (rr.Type == TypeOPT && rcode && !opt_seen_) {
      ttl = (ttl & 0x00FFFFFFu) | static_cast<uint32_t>(*rcode >> 4) << 24;
      opt_seen_ = true;
    }
    w_.U32(ttl);
    size_t at = w_.len;
    w_.U16(0);
    if (auto e = PackRData(rr)) return Error::Wrap(TypeString(rr.Type), e);
    w_.Put16(at, static_cast<uint16_t>(w_.len - at - 2));
    return {};
  }

 private:
  Error PackRData(const RR& rr) {
    size_t shape = rr.Data.index();
    if (shape != kRaw && shape != ShapeOf(rr.Type)) return ErrRdataMismatch;
    bool cz = CompressibleRdata(rr.Type);
    switch (shape) {
      case kRaw: {
        const auto& d = std::get<RawData>(rr.Data);
        w_.Bytes(d.Bytes.data(), d.Bytes.size());
        return {};
      }
      case kAddr: {
        const auto& a = std::get<AddrData>(rr.Data).Addr;
        if (rr.Type == TypeA ? !a.Is4() : !a.Is6()) return ErrRdataMismatch;
        w_.Bytes(a.data(), a.size());
        return {};
      }
      case kName:
        return Name(std::get<NameData>(rr.Data).Target, cz);
      case kMX: {
        const auto& d = std::get<MXData>(rr.Data);
        w_.U16(d.Preference);
        return Name(d.Host, cz);
      }
      case kSOA: {
        const auto& d = std::get<SOAData>(rr.Data);
        if (auto e = Name(d.Ns, cz)) return e;
        if (auto e = Name(d.Mbox, cz)) return e;
        for (uint32_t v : {d.Serial, d.Refresh, d.Retry, d.Expire, d.Minttl}) w_.U32(v);
        return {};
      }
      case kTXT: {
        for (const auto& s : std::get<TXTData>(rr.Data).Txt) {
          if (s.size() > 255) return Error::Wrap("character string exceeds 255 bytes", ErrBadRdata);
          w_.U8(static_cast<uint8_t>(s.size()));
          w_.Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        }
        return {};
      }
      case kSRV: {
        const auto& d = std::get<SRVData>(rr.Data);
        w_.U16(d.Priority);
        w_.U16(d.Weight);
        w_.U16(d.Port);
        return Name(d.Target, false);
      }
      case kSVCB: {
        const auto& d = std::get<SVCBData>(rr.Data);
        w_.U16(d.Priority);
        if (auto e = Name(d.Target, false)) return e;
        for (const auto& p : d.Params) {
          if (p.Value.size() > 0xFFFF) return ErrMessageTooLarge;
          w_.U16(p.Key);
          w_.U16(static_cast<uint16_t>(p.Value.size()));
          w_.Bytes(p.Value.data(), p.Value.size());
        }
        return {};
      }
      case kOPT: {
        for (const auto& o : std::get<OPTData>(rr.Data).Options) {
          if (o.Data.size() > 0xFFFF) return ErrMessageTooLarge;
          w_.U16(o.Code);
          w_.U16(static_cast<uint16_t>(o.Data.size()));
          w_.Bytes(o.Data.data(), o.Data.size());
        }
        return {};
      }
      case kMINFO: {
        const auto& d = std::get<MINFOData>(rr.Data);
        if (auto e = Name(d.Rmailbx, cz)) return e;
        return Name(d.Emailbx, cz);
      }
    }
    return ErrRdataMismatch;
  }

  // Whether the name written at off (following our own pointers) equals the
  // wire bytes from q on, byte for byte: compression keeps the case.
  bool Matches(size_t off, const detail::WireName& wn, size_t q) const {
    const uint8_t* out = w_.Data();
    size_t p = off;
    for (int hops = 0; hops <= kMaxPointers;) {
      if (p >= w_.len) return false;
      uint8_t c = out[p];
      if ((c & 0xC0) == 0xC0) {
        if (p + 1 >= w_.len) return false;
        p = static_cast<size_t>(c & 0x3F) << 8 | out[p + 1];
        ++hops;
        continue;
      }
      if (c != wn.bytes[q]) return false;
      if (c == 0) return true;
      if (p + 1 + c > w_.len || std::memcmp(out + p + 1, wn.bytes.data() + q + 1, c) != 0) return false;
      p += 1 + c;
      q += 1 + c;
    }
    return false;
  }

  Error Name(std::string_view s, bool compressible) {
    detail::WireName wn;
    if (auto e = detail::ParseName(s, wn)) return e;
    if (!wn.fqdn) return Error::WithCause(fmt::format("name {} is not fully qualified", textfmt::Quote(s)), ErrNotFqdn);
    if (!compress_ || !compressible || wn.count == 0) {
      w_.Bytes(wn.bytes.data(), wn.len);
      return {};
    }
    std::array<uint32_t, 129> h;
    h[wn.count] = 0;
    for (size_t i = wn.count; i-- > 0;) {
      size_t at = wn.labels[i];
      h[i] = MixLabel(h[i + 1], wn.bytes.data() + at, 1 + wn.bytes[at]);
    }
    size_t start = w_.len;
    size_t match = wn.count;
    size_t target = 0;
    for (size_t i = 0; i < wn.count && match == wn.count; ++i) {
      for (size_t k = 0; k < n_; ++k) {
        if (table_[k].hash == h[i] && Matches(table_[k].off, wn, wn.labels[i])) {
          match = i;
          target = table_[k].off;
          break;
        }
      }
    }
    if (match == wn.count) {
      w_.Bytes(wn.bytes.data(), wn.len);
    } else {
      w_.Bytes(wn.bytes.data(), wn.labels[match]);
      w_.U16(static_cast<uint16_t>(0xC000 | target));
    }
    if (w_.Failed()) return {};
    for (size_t j = 0; j < match && n_ < table_.size(); ++j) {
      size_t off = start + wn.labels[j];
      if (off >= kPointerRange) break;
      table_[n_++] = {h[j], static_cast<uint16_t>(off)};
    }
    return {};
  }

  struct Entry {
    uint32_t hash;
    uint16_t off;
  };
  Writer& w_;
  bool compress_;
  bool opt_seen_ = false;
  std::array<Entry, 256> table_;
  size_t n_ = 0;
};

bool HasOpt(const Msg& m) {
  return std::any_of(m.Additional.begin(), m.Additional.end(), [](const RR& r) { return r.Type == TypeOPT; });
}

Error PackMsg(const Msg& m, Writer& w, bool compress) {
  if (m.Rcode > 0xFFF) return Error::WithCause(fmt::format("dns: rcode {} exceeds 4095", m.Rcode), ErrExtendedRcode);
  if (m.Rcode > 0xF && !HasOpt(m)) return Error::Wrap("dns", ErrExtendedRcode);
  if (std::max({m.Question.size(), m.Answer.size(), m.Authority.size(), m.Additional.size()}) > 0xFFFF) {
    return Error::Wrap("dns", ErrMessageTooLarge);
  }
  Packer p(w, compress);
  p.Header(m, m.Question.size(), m.Answer.size(), m.Authority.size(), m.Additional.size());
  for (size_t i = 0; i < m.Question.size(); ++i) {
    if (auto e = p.Question(m.Question[i])) return Error::Wrap(fmt::format("dns: packing question {}", i + 1), e);
  }
  const std::vector<RR>* sections[] = {&m.Answer, &m.Authority, &m.Additional};
  for (int s = 0; s < 3; ++s) {
    const auto& rrs = *sections[s];
    for (size_t i = 0; i < rrs.size(); ++i) {
      if (auto e = p.Record(rrs[i], s == 2 ? std::optional<uint16_t>(m.Rcode) : std::nullopt)) {
        return Error::Wrap(fmt::format("dns: packing {} record {}", SectionName(s + 1), i + 1), e);
      }
      if (w.Failed()) break;
    }
  }
  if (w.Failed()) return Error::Wrap("dns", w.Failure());
  return {};
}

}  // namespace

Result<Msg> Unpack(std::span<const uint8_t> data) {
  if (data.size() < kHeaderLen) return Error::Wrap("dns", ErrShortMessage);
  const uint8_t* p = data.data();
  Msg m;
  m.Id = Get16(p);
  uint16_t f = Get16(p + 2);
  m.Response = f & 0x8000;
  m.Opcode = static_cast<uint8_t>(f >> 11 & 0xF);
  m.Authoritative = f & 0x0400;
  m.Truncated = f & 0x0200;
  m.RecursionDesired = f & 0x0100;
  m.RecursionAvailable = f & 0x0080;
  m.Zero = f & 0x0040;
  m.AuthenticatedData = f & 0x0020;
  m.CheckingDisabled = f & 0x0010;
  m.Rcode = f & 0xF;
  size_t counts[4] = {Get16(p + 4), Get16(p + 6), Get16(p + 8), Get16(p + 10)};

  // Smallest forms: a question is a root name and 4 bytes, a record a root
  // name and 10 bytes. A truncated reply may stop short of its counts.
  size_t rest = data.size() - kHeaderLen;
  size_t least = counts[0] * 5 + (counts[1] + counts[2] + counts[3]) * 11;
  if (least > rest && !m.Truncated) return Error::Wrap("dns", ErrCounts);

  Reader r(data);
  r.off = kHeaderLen;
  m.Question.reserve(std::min(counts[0], rest / 5));
  for (size_t i = 0; i < counts[0]; ++i) {
    if (m.Truncated && r.off == data.size()) return m;
    dnsmsg::Question q;
    Error e = r.Name(q.Name, data.size());
    if (!e && !r.Have(4, data.size())) e = ErrTruncated;
    if (e) return Error::Wrap(fmt::format("dns: question {}", i + 1), e);
    q.Type = r.U16();
    q.Class = r.U16();
    m.Question.push_back(std::move(q));
  }
  std::vector<RR>* sections[] = {&m.Answer, &m.Authority, &m.Additional};
  for (int s = 0; s < 3; ++s) {
    auto& rrs = *sections[s];
    size_t n = counts[s + 1];
    rrs.reserve(std::min(n, (data.size() - r.off) / 11));
    for (size_t i = 0; i < n; ++i) {
      if (m.Truncated && r.off == data.size()) break;
      RR rr;
      if (auto e = ReadRR(r, rr)) return Error::Wrap(fmt::format("dns: {} record {}", SectionName(s + 1), i + 1), e);
      rrs.push_back(std::move(rr));
    }
  }
  if (const RR* opt = m.Opt()) m.Rcode = static_cast<uint16_t>(m.Rcode | (opt->Ttl >> 24) << 4);
  return m;
}

Error Pack(const Msg& m, std::vector<uint8_t>& out, PackOptions opts) {
  Writer w(out);
  Error e = PackMsg(m, w, opts.compress);
  if (e) {
    out.clear();
    return e;
  }
  w.Finish();
  return {};
}

Result<size_t> PackInto(const Msg& m, std::span<uint8_t> out, PackOptions opts) {
  Writer w(out);
  if (auto e = PackMsg(m, w, opts.compress)) return e;
  return w.len;
}

Result<std::vector<uint8_t>> Pack(const Msg& m, PackOptions opts) {
  std::vector<uint8_t> out;
  if (auto e = Pack(m, out, opts)) return e;
  return out;
}

void Msg::Truncate(size_t size) {
  size = std::clamp(size, MinMsgSize, MaxMsgSize);
  thread_local std::vector<uint8_t> scratch;
  {
    Writer w(scratch);
    Error e = PackMsg(*this, w, true);
    if (!e && w.len <= size) return;
    // A message that cannot be packed at all is left for Pack to report.
    if (e && !e.Is(ErrMessageTooLarge)) return;
  }

  // OPT records go back at the end; reserve their room (uncompressed, an
  // upper bound) before anything else.
  std::vector<RR> opts;
  size_t optlen = 0;
  for (const RR& rr : Additional) {
    if (rr.Type != TypeOPT) continue;
    Writer w(scratch);
    Packer p(w, false);
    if (p.Record(rr, Rcode) || w.Failed()) return;
    optlen += w.len;
    opts.push_back(rr);
  }
  std::erase_if(Additional, [](const RR& r) { return r.Type == TypeOPT; });
  size_t budget = optlen < size ? size - optlen : 0;

  Writer w(scratch);
  Packer p(w, true);
  p.Header(*this, Question.size(), 0, 0, 0);
  for (const auto& q : Question) {
    if (p.Question(q)) break;
  }
  bool dropped = w.len > budget;
  std::vector<RR>* sections[] = {&Answer, &Authority, &Additional};
  for (auto* rrs : sections) {
    size_t keep = 0;
    for (; !dropped && keep < rrs->size(); ++keep) {
      auto mark = p.Save();
      if (p.Record((*rrs)[keep], std::nullopt) || w.Failed() || w.len > budget) {
        p.Restore(mark);
        dropped = true;
        break;
      }
    }
    rrs->resize(keep);
  }
  if (dropped) Truncated = true;
  for (auto& o : opts) Additional.push_back(std::move(o));
}

}  // namespace veltrane::dnsmsg
