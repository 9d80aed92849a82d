// A python3 peer that counts an upload: it reads a first line holding a
// byte count, then that many bytes, and answers with the count it read.
// iperf3 cannot count uploads through a proxy: its server stops counting
// when the client's end of test arrives on the control connection, while
// the bytes the proxy accepted are still on their way (through the engine
// with a DIRECT tunnel too).
#pragma once

#include "core/testing/process.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

namespace veltrane::testing::sudokupeer {

inline std::unique_ptr<Process> StartUploadSink(TempDir& dir, uint16_t port) {
  dir.Write("upload_sink.py",
            "import socket, sys\n"
            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(16)\n"
            "while True:\n"
            "    c, _ = s.accept(); f = c.makefile('rb'); line = f.readline(); n = 0\n"
            "    want = int(line) if line.strip() else 0\n"
            "    while n < want:\n"
            "        b = f.read1(65536)\n"
            "        if not b: break\n"
            "        n += len(b)\n"
            "    c.sendall(str(n).encode()); f.close(); c.close()\n");
  auto p = std::make_unique<Process>(std::vector<std::string>{"python3", dir.File("upload_sink.py"), std::to_string(port)});
  WaitForPort(port, std::chrono::seconds(10));
  return p;
}

// Uploads n bytes (a multiple of 256) to the sink through port and returns
// the count it answers, read without waiting for the end of the stream
// (nginx does not pass on the tunnel's end-of-stream trailer).
inline std::string Upload(uint16_t port, size_t n) {
  std::string py = fmt::format(
      "import socket\nc = socket.create_connection(('127.0.0.1', {}))\nc.settimeout(60)\n"
      "c.sendall(b'{}\\n' + bytes(range(256)) * {})\nr = b''\n"
      "while len(r) < {}:\n    b = c.recv(100)\n    if not b: break\n    r += b\nprint(r.decode())\n",
      port, n, n / 256, std::to_string(n).size());
  auto r = Run({"python3", "-c", py}, std::chrono::seconds(90));
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return fmt::format("status {}: {}", r.status, r.err);
  return out;
}

}  // namespace veltrane::testing::sudokupeer
