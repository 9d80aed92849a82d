// The XHTTP settings that a client's record, a server entry's record and
// the transport's configuration all hold, apart from the transport so that
// the records holding them need not pull it in.
#pragma once

#include <string>

// The keys of most of those settings, as X(field, key), in the order the
// records read and write them: a client's session-table and session-length
// come between the two runs.
#define VELTRANE_XHTTP_KEYS_UP_TO_SESSION(X)  \
  X(XPaddingBytes, "x-padding-bytes")         \
  X(XPaddingObfsMode, "x-padding-obfs-mode")  \
  X(XPaddingKey, "x-padding-key")             \
  X(XPaddingHeader, "x-padding-header")       \
  X(XPaddingPlacement, "x-padding-placement") \
  X(XPaddingMethod, "x-padding-method")       \
  X(UplinkHTTPMethod, "uplink-http-method")   \
  X(SessionPlacement, "session-placement")    \
  X(SessionKey, "session-key")
#define VELTRANE_XHTTP_KEYS_FROM_SEQ(X)           \
  X(SeqPlacement, "seq-placement")                \
  X(SeqKey, "seq-key")                            \
  X(UplinkDataPlacement, "uplink-data-placement") \
  X(UplinkDataKey, "uplink-data-key")             \
  X(UplinkChunkSize, "uplink-chunk-size")

namespace veltrane::transport::xhttp {

struct Settings {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  std::string ScMaxEachPostBytes;
};

}  // namespace veltrane::transport::xhttp
