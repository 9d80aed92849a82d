// DNS messages as values: header, question and the three record sections,
// with typed data for the common record types and raw bytes for the rest.
// Unpack reads untrusted bytes within fixed bounds; Pack writes with name
// compression; Truncate fits a reply into a datagram.
//
// Names are kept in presentation form ("www.example.com.", with "\." and
// "\DDD" escapes), case-preserving, and compared case-insensitively.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrane::dnsmsg {

// Record types with typed data (see RData) and the other common ones.
inline constexpr uint16_t TypeNone = 0;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeMD = 3;
inline constexpr uint16_t TypeMF = 4;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypeMB = 7;
inline constexpr uint16_t TypeMG = 8;
inline constexpr uint16_t TypeMR = 9;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMINFO = 14;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeDNAME = 39;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeSPF = 99;
inline constexpr uint16_t TypeANY = 255;

inline constexpr uint16_t ClassINET = 1;
inline constexpr uint16_t ClassCHAOS = 3;
inline constexpr uint16_t ClassANY = 255;

inline constexpr uint8_t OpcodeQuery = 0;
inline constexpr uint8_t OpcodeIQuery = 1;
inline constexpr uint8_t OpcodeStatus = 2;
inline constexpr uint8_t OpcodeNotify = 4;
inline constexpr uint8_t OpcodeUpdate = 5;

inline constexpr uint16_t RcodeSuccess = 0;
inline constexpr uint16_t RcodeFormatError = 1;
inline constexpr uint16_t RcodeServerFailure = 2;
inline constexpr uint16_t RcodeNameError = 3;
inline constexpr uint16_t RcodeNotImplemented = 4;
inline constexpr uint16_t RcodeRefused = 5;
inline constexpr uint16_t RcodeBadVers = 16;  // needs an OPT record to be carried

// EDNS0 option codes.
inline constexpr uint16_t EDNS0Subnet = 8;

// SVCB/HTTPS parameter keys.
inline constexpr uint16_t SvcKeyMandatory = 0;
inline constexpr uint16_t SvcKeyAlpn = 1;
inline constexpr uint16_t SvcKeyNoDefaultAlpn = 2;
inline constexpr uint16_t SvcKeyPort = 3;
inline constexpr uint16_t SvcKeyIpv4Hint = 4;
inline constexpr uint16_t SvcKeyEch = 5;
inline constexpr uint16_t SvcKeyIpv6Hint = 6;

inline constexpr size_t MinMsgSize = 512;    // UDP without EDNS0
inline constexpr size_t MaxMsgSize = 65535;  // anything with a 16-bit length
inline constexpr size_t MaxNameWireLen = 255;

// Failures, for tests with Is. Unpack wraps them with where they happened
// ("dns: answer record 2: compression pointer does not point backwards").
extern const Error ErrShortMessage;     // "message shorter than its header"
extern const Error ErrCounts;           // "record counts exceed the message size"
extern const Error ErrTruncated;        // "unexpected end of message"
extern const Error ErrForwardPointer;   // "compression pointer does not point backwards"
extern const Error ErrPointerHops;      // "too many compression pointers"
extern const Error ErrNameTooLong;      // "name exceeds 255 bytes"
extern const Error ErrLabelType;        // "unsupported label type"
extern const Error ErrRdataLength;      // "rdata length does not match its contents"
extern const Error ErrBadRdata;         // "malformed rdata"
extern const Error ErrBadName;          // "invalid name"
extern const Error ErrNotFqdn;          // "name is not fully qualified"
extern const Error ErrRdataMismatch;    // "rdata does not match the record type"
extern const Error ErrMessageTooLarge;  // "message exceeds 65535 bytes"
extern const Error ErrBufferTooSmall;   // "buffer too small"
extern const Error ErrExtendedRcode;    // "extended rcode needs an OPT record"
extern const Error ErrBadSubnet;        // "malformed client subnet option"
// A reply whose id is not the query's (stream exchanges and DoH).
extern const Error ErrIdMismatch;  // "id mismatch"

// Record data. The record's Type says what the data means; the alternative
// says its shape. RawData fits any type; the others fit the types named.
struct RawData {  // any type, rdata as on the wire
  std::vector<uint8_t> Bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};
struct AddrData {  // A (an IPv4 address), AAAA (an IPv6 address)
  netip::IPAddr Addr;
  friend bool operator==(const AddrData&, const AddrData&) = default;
};
struct NameData {  // NS, CNAME, PTR, DNAME, MB, MD, MF, MG, MR
  std::string Target;
  friend bool operator==(const NameData&, const NameData&) = default;
};
struct MXData {
  uint16_t Preference = 0;
  std::string Host;
  friend bool operator==(const MXData&, const MXData&) = default;
};
struct SOAData {
  std::string Ns;
  std::string Mbox;
  uint32_t Serial = 0;
  uint32_t Refresh = 0;
  uint32_t Retry = 0;
  uint32_t Expire = 0;
  uint32_t Minttl = 0;
  friend bool operator==(const SOAData&, const SOAData&) = default;
};
struct TXTData {  // TXT, SPF: character strings of at most 255 bytes
  std::vector<std::string> Txt;
  friend bool operator==(const TXTData&, const TXTData&) = default;
};
struct SRVData {
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  uint16_t Port = 0;
  std::string Target;
  friend bool operator==(const SRVData&, const SRVData&) = default;
};
struct MINFOData {
  std::string Rmailbx;
  std::string Emailbx;
  friend bool operator==(const MINFOData&, const MINFOData&) = default;
};

// One SVCB/HTTPS parameter, its value as on the wire; the accessors decode
// the well-known keys and give nothing for another key or a malformed value.
struct SvcParam {
  uint16_t Key = 0;
  std::vector<uint8_t> Value;

  std::optional<std::vector<std::string>> Alpn() const;
  std::optional<std::vector<netip::IPAddr>> Ipv4Hint() const;
  std::optional<std::vector<netip::IPAddr>> Ipv6Hint() const;
  std::optional<uint16_t> Port() const;
  // The ECH configuration list: the value itself.
  std::optional<std::span<const uint8_t>> Ech() const;

  static SvcParam MakeAlpn(const std::vector<std::string>& ids);
  static SvcParam MakeIpv4Hint(const std::vector<netip::IPAddr>& addrs);
  static SvcParam MakeIpv6Hint(const std::vector<netip::IPAddr>& addrs);
  static SvcParam MakePort(uint16_t port);
  static SvcParam MakeEch(std::span<const uint8_t> config_list);
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};
struct SVCBData {  // SVCB, HTTPS
  uint16_t Priority = 0;
  std::string Target;
  std::vector<SvcParam> Params;
  friend bool operator==(const SVCBData&, const SVCBData&) = default;
};

struct EDNS0Option {
  uint16_t Code = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const EDNS0Option&, const EDNS0Option&) = default;
};
// OPT: the record's Class is the UDP payload size, its Ttl holds the
// extended rcode, version and DO flag (see the Opt* helpers).
struct OPTData {
  std::vector<EDNS0Option> Options;
  friend bool operator==(const OPTData&, const OPTData&) = default;
};

using RData =
    std::variant<RawData, AddrData, NameData, MXData, SOAData, TXTData, SRVData, SVCBData, OPTData, MINFOData>;

struct RR {
  std::string Name;
  uint16_t Type = TypeNone;
  uint16_t Class = ClassINET;
  uint32_t Ttl = 0;
  RData Data;

  template <typename T>
  T* As() {
    return std::get_if<T>(&Data);
  }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&Data);
  }
  // dig's form: "example.com.\t300\tIN\tA\t192.0.2.1".
  std::string String() const;
  friend bool operator==(const RR&, const RR&) = default;
};

struct Question {
  std::string Name;
  uint16_t Type = TypeNone;
  uint16_t Class = ClassINET;
  // ";example.com.\tIN\tA": name as received, class, type. Equal texts mean
  // equal questions, letter case included.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

struct PackOptions {
  bool compress = true;
};

struct Msg {
  uint16_t Id = 0;
  bool Response = false;
  uint8_t Opcode = OpcodeQuery;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool Zero = false;
  bool AuthenticatedData = false;
  bool CheckingDisabled = false;
  // 12 bits: the upper 8 travel in the OPT record.
  uint16_t Rcode = RcodeSuccess;

  std::vector<dnsmsg::Question> Question;
  std::vector<RR> Answer;
  std::vector<RR> Authority;
  std::vector<RR> Additional;

  Msg Copy() const { return *this; }

  // A recursive query for one name (class IN) with a fresh random id.
  Msg& SetQuestion(std::string name, uint16_t type);
  // Makes this message a reply to request: its id, the response flag, its
  // opcode, for a standard query its RD and CD flags, its first question
  // only, and rcode success. Other flags and the records stay.
  Msg& SetReply(const Msg& request);
  // SetReply with the given rcode.
  Msg& SetRcode(const Msg& request, uint16_t rcode);

  // The first OPT record of the additional section, or null.
  RR* Opt();
  const RR* Opt() const;
  // Sets the UDP payload size and DO flag of the OPT record, appending one
  // (owner ".", version 0, no options) when there is none.
  RR& SetEdns0(uint16_t udp_size, bool do_bit);

  // Drops records that do not fit into size bytes (below 512 counts as 512)
  // once packed with compression: the question stays, records go from the
  // end of answer, authority and additional in that order, OPT records are
  // kept. Sets Truncated when a record was dropped.
  void Truncate(size_t size);

  // Removes the records for which pred is true from answer, authority and
  // additional; gives how many went.
  template <typename Pred>
  size_t RemoveIf(Pred pred) {
    return std::erase_if(Answer, pred) + std::erase_if(Authority, pred) + std::erase_if(Additional, pred);
  }

  // dig's presentation of the whole message, for logs.
  std::string String() const;
  friend bool operator==(const Msg&, const Msg&) = default;
};

// Reads one message. Bounded on hostile input: compression pointers must
// point backwards, each further than the one before; at most 128 of them in
// a name; names stay within 255 bytes; counts are checked against the data
// before anything is reserved. Bytes after the last record are ignored. A
// reply with the TC flag whose data ends cleanly before its counts say is
// read as far as it goes.
Result<Msg> Unpack(std::span<const uint8_t> data);
// Writes m into out (cleared first; its capacity is reused).
Error Pack(const Msg& m, std::vector<uint8_t>& out, PackOptions opts = {});
// Writes m into the caller's buffer; ErrBufferTooSmall when it does not fit.
Result<size_t> PackInto(const Msg& m, std::span<uint8_t> out, PackOptions opts = {});
// Pack into a new vector.
Result<std::vector<uint8_t>> Pack(const Msg& m, PackOptions opts = {});

// A random 16-bit id from the cryptographic source.
uint16_t NewId();

// Names.
// Whether s ends with an unescaped dot.
bool IsFqdn(std::string_view s);
// s with a trailing dot added when it has none.
std::string Fqdn(std::string_view s);
// Whether s is a name Pack accepts: labels of 1 to 63 bytes, 255 bytes in
// all on the wire, valid escapes, fully qualified.
bool IsValidName(std::string_view s);
// Compares two names as fully qualified names, ASCII letters without case
// and escapes decoded ("A\.b.c." equals "a\046B.c"). Invalid names compare
// by their text, ignoring ASCII case.
bool EqualNames(std::string_view a, std::string_view b);

// Record types, classes, rcodes and opcodes by name.
// The mnemonic of a known record type ("A", "AAAA", "HTTPS"), empty otherwise.
std::string_view TypeName(uint16_t type);
// The mnemonic, or "TYPE<n>".
std::string TypeString(uint16_t type);
std::string ClassString(uint16_t cls);  // "IN", "CH", ... or "CLASS<n>"
// "NOERROR", "SERVFAIL", "NXDOMAIN", ...; empty for a code without one.
std::string_view RcodeName(uint16_t rcode);
std::string RcodeString(uint16_t rcode);   // the mnemonic, or "RCODE<n>"
std::string OpcodeString(uint8_t opcode);  // "QUERY", ... or "OPCODE<n>"

// TTLs. OPT records carry flags in their TTL field and are skipped by all.
// The smallest TTL, 0 when there are no records.
uint32_t MinTTL(std::span<const RR> rrs);
uint32_t MinTTL(const Msg& m);  // over answer, authority and additional
// Every record of the three sections gets ttl.
void SetTTL(Msg& m, uint32_t ttl);
// Every record's TTL less delta in 32-bit arithmetic: 0 becomes 1, and a
// subtraction that wraps (delta above the TTL) leaves the TTL as it was.
void SubtractTTL(std::span<RR> rrs, uint32_t delta);

// EDNS0 fields of an OPT record.
inline uint16_t OptUDPSize(const RR& opt) { return opt.Class; }
inline bool OptDo(const RR& opt) { return (opt.Ttl & 0x8000u) != 0; }
inline uint8_t OptVersion(const RR& opt) { return static_cast<uint8_t>(opt.Ttl >> 16); }
void OptSetDo(RR& opt, bool on);
// A new OPT record: owner ".", version 0, no options.
RR MakeOpt(uint16_t udp_size, bool do_bit);
// The first option with this code, or null.
EDNS0Option* FindOption(RR& opt, uint16_t code);
const EDNS0Option* FindOption(const RR& opt, uint16_t code);

// The client subnet option (code 8).
struct ClientSubnet {
  uint16_t Family = 0;  // 1 IPv4, 2 IPv6
  uint8_t SourcePrefix = 0;
  uint8_t ScopePrefix = 0;
  netip::IPAddr Addr;  // the full-length address, unsent bytes zero

  // The option data: only the address bytes the source prefix covers, the
  // bits beyond it cleared.
  std::vector<uint8_t> Encode() const;
  static Result<ClientSubnet> Parse(std::span<const uint8_t> data);
  friend bool operator==(const ClientSubnet&, const ClientSubnet&) = default;
};

}  // namespace veltrane::dnsmsg
