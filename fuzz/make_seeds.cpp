// Writes the binary seed corpora of the fuzz targets, made with the image fixtures of the tests:
//   halvesta-fuzz-seeds OUTPUT_FOLDER
// makes OUTPUT_FOLDER/icc_reader, .../image_header_reader and .../raw_preview_extractor.
#include <cstdio>
#include <fstream>

#include "images/color_engine.h"
#include "images/fixtures.h"

using namespace halvesta;
using namespace halvesta::testing;
namespace fs = std::filesystem;

namespace {

// Creates the folder with its parents when needed, so each call stands alone; an existing file of
// that name is replaced. Binary mode keeps the platform from translating newline bytes inside an
// image.
void write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: halvesta-fuzz-seeds OUTPUT_FOLDER\n", stderr);
    return 2;
  }
  const fs::path out = argv[1];
  const Image picture = marked_image(16, 12);
  const std::string jpeg = jpeg_of(picture);
  const std::string profile = linear_rgb_profile();

  const fs::path icc = out / "icc_reader";
  write(icc, "profile.icc", profile);
  ProfileSpec described;
  described.mluc = true;
  write(icc, "described.icc", test_profile(described));
  write(icc, "jpeg-one-chunk.jpg", images::tag_jpeg_with_icc(jpeg, profile));
  // The same profile as above, now in two pieces placed behind the start-of-image marker; the
  // arguments 1, 2 and 2, 2 number each piece from 1 beside the total.
  const std::vector<std::string> chunks = icc_chunks(profile, 2);
  write(icc, "jpeg-two-chunks.jpg",
        insert_after_soi(jpeg, app2_icc_segment(chunks[0], 1, 2) + app2_icc_segment(chunks[1], 2, 2)));
  write(icc, "tiff.tif", tiff_of(picture, 1, profile));

  // The first byte picks the format: 0 JPEG, 1 PNG, 2 WebP, 3 TIFF.
  const fs::path header = out / "image_header_reader";
  // The selector is built from a count and a character because a literal "\0" would convert to an
  // empty string, leaving the JPEG without its first byte.
  write(header, "jpeg", std::string(1, '\0') + with_exif(jpeg, 6));
  write(header, "png", std::string(1, '\1') + png_of(picture));
  write(header, "webp", std::string(1, '\2') + webp_of(picture, 3));
  write(header, "tiff", std::string(1, '\3') + tiff_of(picture));

  const fs::path raw = out / "raw_preview_extractor";
  const std::string strip = jpeg_of(marked_image(64, 48));
  // One spec is changed in place between the files: plain.cr2 gets its defaults, turned.cr2
  // orientation 6, and with-exif.cr2 orientation 8 together with Exif data in the strip itself.
  Cr2Spec spec;
  write(raw, "plain.cr2", tiny_cr2(strip, spec));
  spec.orientation = 6;
  write(raw, "turned.cr2", tiny_cr2(strip, spec));
  spec.orientation = 8;
  write(raw, "with-exif.cr2", tiny_cr2(with_exif(strip, 8), spec));
  return 0;
}
