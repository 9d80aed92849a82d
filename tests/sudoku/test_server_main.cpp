// The test-side sudoku server as a program for the engine's tests: prints
// its port, then one line per event ("handshake", "fallback", "error: ...").
// Arguments: port, key, table type, pure downlink (0/1), AEAD method, number
// of tables (1 or 3), mask (0: none, 1: legacy, or a tunnel mode: stream,
// poll, auto), fallback host:port or "-", and optionally the padding
// bounds (percent) of what it sends.
#include "core/transport/sudoku/test_server.h"

#include <cstdio>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
  namespace sd = veltrane::sudoku;
  if (argc != 9 && argc != 11) {
    std::fprintf(stderr, "usage: %s PORT KEY TABLE-TYPE PURE AEAD TABLES MASK FALLBACK [PAD-MIN PAD-MAX]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> pats;
  if (std::string(argv[6]) == "3") pats = {"xpxvvpvv", "vvpxxpvv", "pxvvxpvv"};
  auto tables = sd::NewServerTablesWithCustomPatterns(sd::ServerAEADSeed(argv[2]), argv[3], "", pats);
  if (!tables) {
    std::fprintf(stderr, "%s\n", tables.error().Message().c_str());
    return 1;
  }
  sd::ProtocolConfig cfg;
  cfg.Key = argv[2];
  cfg.Tables = *tables;
  cfg.EnablePureDownlink = std::string(argv[4]) == "1";
  cfg.AEADMethod = argv[5];
  std::string mask = argv[7];
  cfg.DisableHTTPMask = mask == "0";
  if (mask != "0" && mask != "1") cfg.HTTPMaskMode = mask;
  if (argc == 11) {
    cfg.PaddingMin = std::stoi(argv[9]);
    cfg.PaddingMax = std::stoi(argv[10]);
  }
  std::string fallback = argv[8];
  if (fallback == "-") fallback.clear();
  boost::asio::io_context io;
  sd::testutil::TestServer server(io.get_executor(), cfg, uint16_t(std::stoi(argv[1])), fallback);
  if (!server.Port()) return 1;
  server.OnEvent([](const std::string& e) {
    std::printf("%s\n", e.c_str());
    std::fflush(stdout);
  });
  std::printf("%u\n", unsigned(server.Port()));
  std::fflush(stdout);
  io.run();
}
