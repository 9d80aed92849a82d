// Build-time tool: turns the web UI's build output into the program's asset
// table. Every file becomes one Brotli-compressed entry keyed by its path
// under the output directory ("/index.html"); the compressed bytes are
// packed into one file that the generated source embeds with .incbin, so
// the compiler never sees megabytes of array literals.
//
//   assetgen <dist dir> <out dir>   writes webui_pack.bin and webui_table.cpp
//
// A missing dist directory gives an empty table.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Item {
  std::string key;
  std::string raw;
  std::string packed;
  size_t offset = 0;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("read failed: " + p.string());
  return ss.str();
}

std::string Compress(const std::string& raw) {
  // Large files (fonts) at a lower quality: the highest one costs minutes
  // for a few percent.
  int quality = raw.size() > (1u << 20) ? 9 : BROTLI_MAX_QUALITY;
  size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
  if (out_size == 0) out_size = raw.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string Digest(const std::string& data, const EVP_MD* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Hex(const std::string& in) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : in) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A C++ string literal of arbitrary bytes.
std::string Literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// The script bundle the entry page loads: the first module script under
// /assets/ that index.html names, else the only .js file there.
std::string ScriptKey(const std::vector<Item>& items) {
  auto index = std::find_if(items.begin(), items.end(), [](const Item& i) { return i.key == "/index.html"; });
  if (index != items.end()) {
    for (const auto& i : items) {
      if (i.key.rfind("/assets/", 0) == 0 && i.key.size() > 3 && i.key.substr(i.key.size() - 3) == ".js" &&
          index->raw.find("\"" + i.key + "\"") != std::string::npos) {
        return i.key;
      }
    }
  }
  std::string only;
  for (const auto& i : items) {
    if (i.key.rfind("/assets/", 0) == 0 && i.key.size() > 3 && i.key.substr(i.key.size() - 3) == ".js") {
      if (!only.empty()) return {};
      only = i.key;
    }
  }
  return only;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: assetgen <dist dir> <out dir>\n";
    return 2;
  }
  try {
    fs::path dist = argv[1], out = argv[2];
    fs::create_directories(out);
    std::vector<Item> items;
    if (fs::is_directory(dist)) {
      for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        Item it;
        it.key = "/" + fs::relative(e.path(), dist).generic_string();
        it.raw = ReadFile(e.path());
        it.packed = Compress(it.raw);
        items.push_back(std::move(it));
      }
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    std::string pack;
    for (auto& it : items) {
      it.offset = pack.size();
      pack += it.packed;
    }
    fs::path bin = fs::absolute(out / "webui_pack.bin");
    {
      std::ofstream f(bin, std::ios::binary | std::ios::trunc);
      f.write(pack.data(), static_cast<std::streamsize>(pack.size()));
      if (!f) throw std::runtime_error("write failed: " + bin.string());
    }
    std::string script = ScriptKey(items);
    std::string hash;
    if (!script.empty()) {
      auto s = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.key == script; });
      hash = "'sha256-" + Base64(Digest(s->raw, EVP_sha256())) + "'";
    }
    std::ostringstream src;
    src << "// Generated by assetgen from the web UI's build output; do not edit.\n"
        << "#include \"app/assets/assets.h\"\n\n"
        << "// The pack's digest: a new pack is a new source, so no build cache\n"
        << "// hands back an object file with old content.\n"
        << "static const char kPackId[] = \"" << Hex(Digest(pack, EVP_sha256())) << "\";\n\n"
        << "__asm__(\".section .rodata\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \"tamrix_webui_pack_data:\\n\"\n"
        << "        \".incbin \\\"" << bin.string() << "\\\"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".text\\n\");\n"
        << "extern \"C\" const unsigned char tamrix_webui_pack_data[] __asm__(\"tamrix_webui_pack_data\");\n\n"
        << "namespace tamrix::assets {\n\n"
        << "namespace {\n"
        << "const PackedEntry kEntries[] = {\n";
    for (const auto& it : items) {
      src << "    {" << Literal(it.key) << ", " << it.offset << "u, " << it.packed.size() << "u, " << it.raw.size()
          << "u},\n";
    }
    if (items.empty()) src << "    {\"\", 0u, 0u, 0u},\n";
    src << "};\n"
        << "}  // namespace\n\n"
        << "const AssetTable& Embedded() {\n"
        << "  static const AssetTable t(std::span<const PackedEntry>(kEntries, " << items.size() << "u),\n"
        << "                            tamrix_webui_pack_data, " << Literal(hash) << ", kPackId);\n"
        << "  return t;\n"
        << "}\n\n"
        << "}  // namespace tamrix::assets\n";
    fs::path cpp = out / "webui_table.cpp";
    std::string text = src.str();
    // Rewrite only on change, so an unchanged web UI rebuilds nothing.
    if (!fs::exists(cpp) || ReadFile(cpp) != text) {
      std::ofstream f(cpp, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) throw std::runtime_error("write failed: " + cpp.string());
    }
    std::cout << "assetgen: " << items.size() << " entries, " << pack.size() << " bytes packed\n";
  } catch (const std::exception& e) {
    std::cerr << "assetgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
