// Packs the web interface into a C++ source: every file as a Brotli stream (22-bit window), PNG
// files in stored (uncompressed) meta-blocks since they are compressed already, plus the
// content-security hash of every script under "/assets/".
//
// usage: halvesta-asset-pack OUT.cpp NAMESPACE URL_PATH=FILE...
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"

namespace {

// Reads and encodes every input before any output is opened, so a bad argument or unreadable file
// leaves the previous OUT.cpp in place. The URL path's suffix chooses between stored_stream() and
// compressed_stream(), and main() keeps the resulting bytes beside the path. Paths and script
// hashes are then sorted, the whole source is built in memory, and a temporary file is renamed
// over the target. Both encoders declare the same window size.
constexpr int kWindowBits = 22;

// Packs values least significant bit first, as Brotli expects. used_ counts the bits taken in the
// last byte; 0 means that the next bit opens a new one.
class BitWriter {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() = static_cast<char>(out_.back() | (1 << used_));
      used_ = (used_ + 1) % 8;
    }
  }
  // The skipped bits are already zero, because put() starts each byte as 0. Whole bytes may be
  // appended directly afterwards.
  void align() { used_ = 0; }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
  int used_ = 0;
};

// A valid Brotli stream that carries `data` unchanged in uncompressed meta-blocks.
std::string stored_stream(const std::string& data) {
  BitWriter w;
  w.put(1, 1);                   // WBITS: not 16 ...
  // 22 - 17 = 5, sent in three bits.
  w.put(kWindowBits - 17, 3);    // ... but 17 + n
  // The longest block whose length minus one still fits in six nibbles.
  constexpr std::size_t kMaxBlock = std::size_t{1} << 24;
  // Empty data skips the loop, which leaves the single byte 0x3b: window bits and end marker.
  for (std::size_t pos = 0; pos < data.size(); pos += kMaxBlock) {
    std::size_t len = std::min(kMaxBlock, data.size() - pos);
    std::uint32_t m = static_cast<std::uint32_t>(len - 1);
    // The shortest form with at least four nibbles is needed: 65536 bytes give m = 65535 and four
    // nibbles, 65537 give m = 65536 and five.
    int nibbles = 4;
    while (nibbles < 6 && (m >> (nibbles * 4)) != 0) ++nibbles;
    w.put(0, 1);                                      // ISLAST
    w.put(static_cast<std::uint32_t>(nibbles - 4), 2);  // MNIBBLES
    w.put(m, nibbles * 4);                            // MLEN - 1
    w.put(1, 1);                                      // ISUNCOMPRESSED
    // Raw bytes must start on a byte boundary.
    w.align();
    w.bytes().append(data, pos, len);
  }
  // An uncompressed meta-block cannot be the last one, so an empty last block ends the stream.
  w.put(1, 1);  // ISLAST
  w.put(1, 1);  // ISLASTEMPTY
  return w.bytes();
}

std::string compressed_stream(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, kWindowBits, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: halvesta-asset-pack OUT.cpp NAMESPACE URL_PATH=FILE...\n";
    return 2;
  }
  struct Entry {
    std::string path;
    std::string stored;
  };
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  try {
    for (int i = 3; i < argc; ++i) {
      std::string arg = argv[i];
      auto eq = arg.find('=');
      // The first '=' splits the argument, so FILE may contain one but URL_PATH cannot. An empty
      // argument has no '=' and is refused before arg[0] is looked at.
      if (eq == std::string::npos || arg[0] != '/') throw std::runtime_error("bad argument: " + arg);
      std::string path = arg.substr(0, eq);
      std::ifstream in(arg.substr(eq + 1), std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + arg.substr(eq + 1));
      std::stringstream buf;
      buf << in.rdbuf();
      std::string data = buf.str();
      bool png = ends_with(path, ".png");
      entries.push_back({path, png ? stored_stream(data) : compressed_stream(data)});
      if (path.rfind("/assets/", 0) == 0 && ends_with(path, ".js")) {
        // Hashes the original bytes, not the Brotli stream, because a browser checks the decoded
        // script. The single quotes belong to the policy syntax.
        script_hashes.push_back("'sha256-" + halvesta::base::base64_encode(halvesta::base::sha256_bytes(data)) + "'");
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "halvesta-asset-pack: " << e.what() << "\n";
    return 1;
  }
  // Sorted by path: the table is searched by exact path.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  // Makes the output independent of the argument order.
  std::sort(script_hashes.begin(), script_hashes.end());

  std::ostringstream out;
  out << "// generated: embedded web interface\n#include <cstddef>\n#include \"base/embedded.h\"\nnamespace "
      << argv[2] << " {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "static const unsigned char a" << i << "[] = {";
    for (unsigned char c : entries[i].stored) out << static_cast<unsigned>(c) << ',';
    // The closing 0 follows the last comma and is not counted in the size written to the table.
    out << "0};\n";
  }
  // Without extern, a const at namespace scope would be visible only inside the generated file.
  out << "extern const ::halvesta::base::EmbeddedFile web_assets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "  {" << c_string(entries[i].path) << ", a" << i << ", " << entries[i].stored.size() << "},\n";
  }
  // The null row is an end marker that web_asset_count leaves out.
  out << "  {nullptr, nullptr, 0}};\nextern const std::size_t web_asset_count = " << entries.size() << ";\n";
  out << "extern const char* const web_script_hashes[] = {";
  for (const auto& h : script_hashes) out << c_string(h) << ", ";
  out << "nullptr};\n}\n";

  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    // The inner scope closes the stream before the rename, so the buffered bytes have left it by
    // then.
    std::ofstream f(tmp, std::ios::binary);
    f << out.str();
    if (!f) {
      std::cerr << "halvesta-asset-pack: cannot write " << tmp << "\n";
      return 1;
    }
  }
  return std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 1;
}
