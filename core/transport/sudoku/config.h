// The sudoku options both ends share, their validation, the table sets of
// a client and a server, and the AEAD seed every key form comes down to.
#pragma once

#include "core/common/errors/error.h"
#include "core/transport/sudoku/obfs/sudoku/table.h"

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::sudoku {

using obfs::TablePtr;

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod = "chacha20-poly1305";
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int PaddingMin = 10;
  int PaddingMax = 30;
  bool EnablePureDownlink = true;
  std::string TargetAddress;
  int HandshakeTimeoutSeconds = 5;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode = "legacy";
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string Multiplex = "off";
  std::string HTTPMaskMultiplex;

  Error Validate() const;
  Error ValidateClient() const;
  // The effective multiplex mode: "off", "auto" or "on".
  std::string MultiplexMode() const;
  // The candidate tables: Tables when it has entries, else Table.
  std::vector<TablePtr> Candidates() const;
};

Result<std::string> NormalizeMultiplexMode(std::string_view mode);
Result<std::string> NormalizeTableType(std::string_view tableType);
// The legacy HTTP mask applies: not disabled, mode empty or "legacy".
bool IsLegacyHTTPMaskMode(const ProtocolConfig& c);
// One of the HTTP tunnel modes: "stream", "poll", "auto", "ws".
bool IsHTTPTunnelMode(std::string_view mode);

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key, std::string_view tableType,
                                                          std::string_view customTable,
                                                          const std::vector<std::string>& customTables);
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view key, std::string_view tableType,
                                                                std::string_view customTable,
                                                                const std::vector<std::string>& customTables);

// The shared secret text of a key: a public point (any encoding) becomes its
// canonical hex, a private key (master or split) the hex of its public
// point, anything else the trimmed text.
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);
// The canonical encoding of a 32-byte point encoding, decoded leniently (a
// y not below the field prime is reduced, x = 0 with the sign bit set is
// accepted); false when it is no point of the curve.
bool CanonicalPoint(std::span<const uint8_t> in, std::array<uint8_t, 32>& out);

}  // namespace veltrane::sudoku
