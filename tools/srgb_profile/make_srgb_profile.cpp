// Writes the sRGB IEC 61966-2.1 display profile (ICC version 2.1, matrix and tone curves) used
// to tag derived images. Every byte is fixed by this program: the header date is a constant and
// the curve is sampled at 1024 points, so each build embeds identical bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put_s15f16(std::string& out, double v) { put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 65536.0)))); }
void pad4(std::string& out) {
  while (out.size() % 4) out.push_back('\0');
}

std::string text_description(const std::string& text) {
  std::string t = "desc";
  put32(t, 0);
  put32(t, static_cast<std::uint32_t>(text.size() + 1));
  t += text;
  t.push_back('\0');
  put32(t, 0);  // Unicode language code
  put32(t, 0);  // Unicode count
  put16(t, 0);  // ScriptCode code
  t.push_back('\0');  // ScriptCode count
  t.append(67, '\0');
  return t;
}

std::string text_type(const std::string& text) {
  std::string t = "text";
  put32(t, 0);
  t += text;
  t.push_back('\0');
  return t;
}

std::string xyz(double x, double y, double z) {
  std::string t = "XYZ ";
  put32(t, 0);
  put_s15f16(t, x);
  put_s15f16(t, y);
  put_s15f16(t, z);
  return t;
}

std::string srgb_curve() {
  std::string t = "curv";
  put32(t, 0);
  const int n = 1024;
  put32(t, n);
  for (int i = 0; i < n; ++i) {
    const double v = static_cast<double>(i) / (n - 1);
    const double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    put16(t, static_cast<std::uint16_t>(std::lround(linear * 65535.0)));
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.icc\n", argv[0]);
    return 2;
  }
  struct Tag {
    const char* signature;
    std::string data;
  };
  const std::string curve = srgb_curve();
  // Primaries adapted to the D50 connection space with the Bradford transform.
  std::vector<Tag> tags = {
      {"desc", text_description("sRGB IEC61966-2.1")},
      {"cprt", text_type("No copyright, use freely")},
      {"wtpt", xyz(0.9642, 1.0, 0.8249)},
      {"rXYZ", xyz(0.4360747, 0.2225045, 0.0139322)},
      {"gXYZ", xyz(0.3850649, 0.7168786, 0.0971045)},
      {"bXYZ", xyz(0.1430804, 0.0606169, 0.7141733)},
      {"rTRC", curve},
      {"gTRC", curve},
      {"bTRC", curve},
  };
  std::string table;
  std::string data;
  const std::size_t data_start = 128 + 4 + 12 * tags.size();
  std::size_t shared_curve_offset = 0;
  for (const Tag& tag : tags) {
    std::size_t offset;
    if (tag.data == curve && shared_curve_offset != 0) {
      offset = shared_curve_offset;  // the three tone curves share one data block
    } else {
      offset = data_start + data.size();
      if (tag.data == curve) shared_curve_offset = offset;
      data += tag.data;
      pad4(data);
    }
    table += tag.signature;
    put32(table, static_cast<std::uint32_t>(offset));
    put32(table, static_cast<std::uint32_t>(tag.data.size()));
  }
  const std::uint32_t size = static_cast<std::uint32_t>(data_start + data.size());
  std::string header;
  put32(header, size);
  put32(header, 0);           // preferred CMM
  put32(header, 0x02100000);  // version 2.1
  header += "mntrRGB XYZ ";
  for (std::uint16_t v : {2024, 1, 1, 0, 0, 0}) put16(header, v);
  header += "acsp";
  header.append(24, '\0');  // platform, flags, manufacturer, model (4 bytes each), attributes (8)
  put32(header, 0);         // perceptual intent
  put_s15f16(header, 0.9642);
  put_s15f16(header, 1.0);
  put_s15f16(header, 0.8249);
  header.append(128 - header.size(), '\0');  // creator, profile id, reserved
  std::string profile = header;
  put32(profile, static_cast<std::uint32_t>(tags.size()));
  profile += table + data;
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(profile.data(), 1, profile.size(), f) != profile.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
