// The sudoku outbound: a TCP carrier to the server (the legacy HTTP
// disguise in front when the mask is on), the sudoku client handshake, then
// the target as a KIP message; datagrams ride a stream of their own.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/common/yaml/value.h"
#include "core/transport/sudoku/config.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::sudoku::multiplex {
class MultiplexDialer;
}
namespace veltrane::sudoku::httpmask {
class TunnelClient;
}

namespace veltrane::adapter::outbound::sudoku {

struct SudokuHTTPMaskOptions {
  std::optional<bool> Disable;
  std::string Mode;
  std::optional<bool> TLS;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;
  static void Describe(structure::Record<SudokuHTTPMaskOptions>& r);
};

struct SudokuOption : ServerOption {
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string Multiplex;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOpts;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  static void Describe(structure::Record<SudokuOption>& r);
};

class Sudoku final : public StreamBase {
 public:
  Sudoku(const BaseOption& base, SudokuOption option, veltrane::sudoku::ProtocolConfig conf);

  bool SupportUOT() const override { return true; }
  // With multiplex on, every stream is one of the shared session's.
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  Error Close() override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  const veltrane::sudoku::ProtocolConfig& BaseConfigForTest() const { return baseConf_; }
  // The per-connection configuration: the base with the target set.
  Result<veltrane::sudoku::ProtocolConfig> buildConfig(const constant::Metadata& metadata) const;
  const std::shared_ptr<veltrane::sudoku::multiplex::MultiplexDialer>& MuxDialerForTest() const { return muxDialer_; }
  // A new carrier with the client handshake done, for the shared session.
  static asio::awaitable<Result<net::ConnPtr>> dialCarrier(std::weak_ptr<Sudoku> self, Context::Ptr ctx);
  void setMuxDialer(std::shared_ptr<veltrane::sudoku::multiplex::MultiplexDialer> d) { muxDialer_ = std::move(d); }

 private:
  // In the stream, poll and auto modes every connection is a tunnel with
  // the client handshake already done inside.
  asio::awaitable<Result<net::ConnPtr>> dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) override;
  asio::awaitable<Result<net::ConnPtr>> dialHTTPTunnel(Context::Ptr ctx);
  // The shared tunnel client of multiplex "auto", made on first use.
  std::shared_ptr<veltrane::sudoku::httpmask::TunnelClient> tunnelClient();
  void dropTunnelClient(const std::shared_ptr<veltrane::sudoku::httpmask::TunnelClient>& c);
  bool httpTunnel() const;

  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;

  SudokuOption option_;
  veltrane::sudoku::ProtocolConfig baseConf_;
  std::shared_ptr<veltrane::sudoku::multiplex::MultiplexDialer> muxDialer_;
  std::mutex tunnelMu_;
  std::shared_ptr<veltrane::sudoku::httpmask::TunnelClient> tunnelClient_;
};

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option);

}  // namespace veltrane::adapter::outbound::sudoku
