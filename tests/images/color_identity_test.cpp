// Colour identity of originals: the container scans and their flags, the structural test, the
// profile description and the identity record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.h"
#include "fixtures.h"
#include "images/color_engine.h"
#include "support/temp_dir.h"

namespace color_identity_test {

using namespace halvesta;
using namespace halvesta::images;
using namespace halvesta::testing;
namespace fs = std::filesystem;

namespace {

// Builds JPEG, PNG, TIFF and other byte strings with known faults and checks what the ICC scan
// makes of them. The scan tests go through one helper, which writes the bytes to a temporary file,
// scans the descriptor and compares the result with the in-memory scan. Their case tables state
// the outcome as three separate facts: a profile was found, a profile marker was seen, and the
// metadata was complete. The later tests take the extracted bytes further, to the identity record,
// the description text, the structural check and the RGB filter.
struct Scanned {
  std::optional<std::string> profile;
  ScanFlags flags;
};

// The file scan, checked against the in-memory member of the family on the same bytes.
Scanned scan_bytes(const std::string& bytes) {
  TempDir dir;
  write_file(dir / "f", bytes);
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  Scanned s;
  // The flags come back through the last argument, so the profile and the flags in the result
  // belong to the same scan.
  s.profile = extract_profile_scan(fd, bytes.size(), s.flags);
  ::close(fd);
  Cursor cursor{bytes, 0};
  // Both sides are optionals, so two scans that find nothing also agree. The flags are not
  // compared, since the cursor variant is called without them.
  EXPECT_EQ(extract_embedded_icc(cursor, bytes.size()), s.profile);
  return s;
}

std::string padded_profile() {
  ProfileSpec spec;
  // The tests below split this profile into three chunks, cut a file at 200 bytes and take
  // prefixes of 131 and 132 bytes, so it has to stay well above those sizes.
  spec.pad_to = 3000;
  return test_profile(spec);
}

std::string jpeg_with(const std::vector<std::string>& segments) {
  std::string all;
  for (const std::string& s : segments) all += s;
  // The segments keep the order given and stand ahead of the picture's own ones. An empty list
  // leaves a plain JPEG.
  return insert_after_soi(jpeg_of(marked_image(16, 16)), all);
}

TEST(ProfileScan, JpegChunksAreAssembledInSequenceOrderOrRefused) {
  const std::string p = padded_profile();
  const std::vector<std::string> c = icc_chunks(p, 3);
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    bool found, marker, complete;
  };
  // The numbers after each chunk are its sequence number and the total count. In the handmade
  // segments the length field counts itself: 0x000F is 2 + 13, which ends after the sequence byte
  // and leaves no room for the count, and 0x0008 is 2 + 6. Complete does not mean found: with
  // chunks 1 and 3 of 3 the segments are well formed, so the flag stays true although no profile
  // can be assembled.
  const Case cases[] = {
      {"order 2 1 3", {app2_icc_segment(c[1], 2, 3), app2_icc_segment(c[0], 1, 3), app2_icc_segment(c[2], 3, 3)},
       true, true, true},
      {"1 and 3 of 3", {app2_icc_segment(c[0], 1, 3), app2_icc_segment(c[2], 3, 3)}, false, true, true},
      {"sequence 0", {app2_icc_segment(c[0], 0, 3)}, false, true, false},
      {"sequence past count", {app2_icc_segment(c[0], 4, 3)}, false, true, false},
      {"repeated", {app2_icc_segment(c[0], 1, 3), app2_icc_segment(c[0], 1, 3)}, false, true, false},
      {"counts differ", {app2_icc_segment(c[0], 1, 3), app2_icc_segment(c[1], 2, 2)}, false, true, false},
      {"short ICC header", {"\xFF\xE2" + std::string("\x00\x0F", 2) + std::string("ICC_PROFILE\0\x01", 13)}, false,
       true, false},
      {"empty chunks", {app2_icc_segment("", 1, 1)}, false, true, true},
      {"other APP2 only", {"\xFF\xE2" + std::string("\x00\x08", 2) + std::string("MPF\0ab", 6)}, false, false, true},
      {"no APP2", {}, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Scanned s = scan_bytes(jpeg_with(k.segments));
    EXPECT_EQ(s.profile.has_value(), k.found);
    if (k.found) {
      EXPECT_EQ(*s.profile, p);
    }
    EXPECT_EQ(s.flags.profile_marker_seen, k.marker);
    EXPECT_EQ(s.flags.metadata_complete, k.complete);
  }
  // A segment running past the end of the file.
  const std::string cut = jpeg_with({app2_icc_segment(p, 1, 1)}).substr(0, 200);
  // The ICC segment starts at byte 2 and has 18 bytes of marker, length and header, so the 200
  // bytes hold just 180 bytes of the profile.
  const Scanned s = scan_bytes(cut);
  EXPECT_FALSE(s.profile);
  EXPECT_FALSE(s.flags.metadata_complete);
}

TEST(ProfileScan, PngIccpChunkIsInflatedOrRefused) {
  const std::string p = padded_profile();
  const std::string png = png_of(marked_image(8, 8));
  std::string corrupt = png_iccp("icc", 0, p);
  // XOR with a nonzero value is sure to change the byte, while the name and the compression method
  // before it stay readable, so the case reaches the inflate step.
  corrupt[20] ^= 0x55;  // inside the compressed stream
  struct Case {
    const char* name;
    std::string bytes;
    bool found, marker, complete;
  };
  // Unlike in the JPEG table, complete is false wherever an iCCP chunk is seen, even when its
  // profile is read successfully. PNG limits the name to 1 to 79 bytes and defines only
  // compression method 0. A chunk after IDAT is not noticed at all, so that file looks the same as
  // one without a profile.
  const Case cases[] = {
      {"valid", png_insert(png, png_iccp("ICC profile", 0, p)), true, true, false},
      {"79-byte name", png_insert(png, png_iccp(std::string(79, 'n'), 0, p)), true, true, false},
      {"80-byte name", png_insert(png, png_iccp(std::string(80, 'n'), 0, p)), false, true, false},
      {"empty name", png_insert(png, png_iccp("", 0, p)), false, true, false},
      {"compression 1", png_insert(png, png_iccp("icc", 1, p)), false, true, false},
      {"corrupt stream", png_insert(png, corrupt), false, true, false},
      {"after IDAT", png_insert(png, png_iccp("icc", 0, p), true), false, false, true},
      {"none", png, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Scanned s = scan_bytes(k.bytes);
    EXPECT_EQ(s.profile.has_value(), k.found);
    if (k.found) {
      EXPECT_EQ(*s.profile, p);
    }
    EXPECT_EQ(s.flags.profile_marker_seen, k.marker);
    EXPECT_EQ(s.flags.metadata_complete, k.complete);
  }
}

TEST(ProfileScan, TiffTagIsReadFromTheFirstDirectoryOnly) {
  const std::string p = padded_profile();
  const auto tiff = [&](std::uint16_t type, std::uint32_t count, bool in_second_directory = false) {
    TiffLayoutSpec spec;
    // The value is cut to the declared count, so the short cases test the length limit and not a
    // read past the end of the data.
    TiffEntry icc{34675, type, count, p.substr(0, count), -1, -1};
    spec.ifds = {{long_entry(256, 1), long_entry(257, 1)}};
    if (in_second_directory) {
      // Tag 330 is SubIFDs: the second directory hangs below the first one, and a profile stored
      // there must not be picked up.
      spec.ifds[0].push_back({330, 4, 1, {}, -1, 1});
      spec.ifds.push_back({icc});
    } else {
      spec.ifds[0].push_back(icc);
    }
    return build_tiff(spec);
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool found, marker, complete;
  };
  // The limit is 132 bytes, the 128-byte ICC header plus the 4-byte tag count. The 132-byte prefix
  // of a longer profile is still reported as found, so the scan checks the length here and leaves
  // the structure to is_structurally_valid.
  const Case cases[] = {
      {"UNDEFINED", tiff(7, static_cast<std::uint32_t>(p.size())), true, true, false},
      {"BYTE", tiff(1, static_cast<std::uint32_t>(p.size())), true, true, false},
      {"ASCII", tiff(2, static_cast<std::uint32_t>(p.size())), false, true, false},
      {"count 131", tiff(7, 131), false, true, false},
      {"count 132", tiff(7, 132), true, true, false},
      {"in a sub-directory", tiff(7, static_cast<std::uint32_t>(p.size()), true), false, false, true},
      {"a whole picture", tiff_of(marked_image(8, 8), 1, p), true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Scanned s = scan_bytes(k.bytes);
    EXPECT_EQ(s.profile.has_value(), k.found);
    EXPECT_EQ(s.flags.profile_marker_seen, k.marker);
    EXPECT_EQ(s.flags.metadata_complete, k.complete);
  }
  std::string offset_out = tiff(7, static_cast<std::uint32_t>(p.size()));
  offset_out.resize(offset_out.size() - 10);  // the profile's bytes run past the end
  EXPECT_FALSE(scan_bytes(offset_out).profile);
}

TEST(ProfileScan, OtherContainersAndTinyFilesHaveNoProfile) {
  const std::string p = padded_profile();
  // Complete is false here, whereas a whole JPEG or PNG without a profile reports true. That
  // difference lets a caller tell "has no profile" from "could not be determined".
  for (const std::string& bytes : {std::string("\xFF\xD8\xFF", 3), std::string("GIF89a..."),
                                   webp_of(marked_image(8, 8), 1), std::string("\0\0\0\x18" "ftypheic\0\0\0\0", 16)}) {
    const Scanned s = scan_bytes(bytes);
    EXPECT_FALSE(s.profile);
    EXPECT_FALSE(s.flags.profile_marker_seen);
    EXPECT_FALSE(s.flags.metadata_complete);
  }
  EXPECT_FALSE(read_at(std::string_view("abc"), 3, 2, 2));
  // Added naively, UINT64_MAX + 2 wraps to 1 and would pass a check against the size 3, so the
  // bound has to hold without that overflow.
  EXPECT_FALSE(read_at(std::string_view("abc"), 3, UINT64_MAX, 2));
  Cursor cursor{"abcdef", 0};
  EXPECT_EQ(read_at(cursor, 6, 2, 3), std::string_view("cde"));
  // The cursor ends behind the bytes read: offset 2 plus length 3 is 5.
  EXPECT_EQ(cursor.position, 5u);
}

TEST(SourceProfile, IsTheDigestAndDescriptionOfTheEmbeddedBytes) {
  TempDir dir;
  const std::string p = padded_profile();
  write_file(dir / "valid.jpg", jpeg_with({app2_icc_segment(p, 1, 1)}));
  const std::optional<SourceProfile> valid = read_source_profile(dir / "valid.jpg");
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->sha256, base::sha256_hex(p));
  EXPECT_EQ(valid->description, "Test profile");
  EXPECT_TRUE(valid->valid);
  EXPECT_EQ(valid->diagnostic.as_str(), "valid");

  ProfileSpec lying;
  lying.pad_to = 3144;
  // The header claims one byte more than the profile has, which is enough to make it invalid.
  lying.size_field = 3145;
  const std::string bad = test_profile(lying);
  ASSERT_EQ(bad.size(), 3144u);
  write_file(dir / "bad.png", png_insert(png_of(marked_image(4, 4)), png_iccp("icc", 0, bad)));
  const std::optional<SourceProfile> invalid = read_source_profile(dir / "bad.png");
  ASSERT_TRUE(invalid);
  // An invalid profile still gets a record with the digest of its bytes, so it stays distinct from
  // a file without a profile, which yields no record.
  EXPECT_EQ(invalid->sha256, base::sha256_hex(bad));
  EXPECT_FALSE(invalid->valid);
  EXPECT_EQ(invalid->description, "invalid");
  // The diagnostic gives the real length, 3144, and not the 3145 claimed in the header; its short
  // form drops the number.
  EXPECT_EQ(invalid->diagnostic, ProfileDiagnostic::invalid("header 3144 bytes"));
  EXPECT_EQ(invalid->diagnostic.as_str(), "invalid");

  write_file(dir / "tiny.jpg", "\xFF\xD8\xFF");
  EXPECT_FALSE(read_source_profile(dir / "tiny.jpg"));
  write_file(dir / "plain.jpg", jpeg_of(marked_image(8, 8)));
  EXPECT_FALSE(read_source_profile(dir / "plain.jpg"));
  // A file that cannot be opened throws, so it is not mistaken for an original without a profile.
  EXPECT_EQ(error_of([&] { read_source_profile(dir / "missing.jpg"); }).code(), "FILE_IO");
}

TEST(ProfileDescription, ComesFromTheFirstUsableDescTag) {
  ProfileSpec desc, mluc, none, lying;
  mluc.mluc = true;
  none.with_desc = false;
  lying.size_field = 1;
  ProfileSpec odd;
  odd.description = "Caf\xE9 profile";
  // A sound profile without a description tag gives "unknown", a broken one "invalid". The lone
  // byte E9 is not valid UTF-8 and is replaced by U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {test_profile(desc), "Test profile"},
      {test_profile(mluc), "Test profile"},  // the English record comes first in the table
      {test_profile(none), "unknown"},
      {test_profile(lying), "invalid"},
      {test_profile(odd), "Caf\uFFFD profile"},
      {"short", "invalid"},
  };
  for (const auto& [profile, expected] : cases) EXPECT_EQ(parse_icc_description(profile), expected);
}

TEST(ProfileStructure, ChecksEveryRuleWithoutTrustingOffsets) {
  const std::string good = test_profile({});
  EXPECT_TRUE(is_structurally_valid(good));
  // Overwrites bytes in place, so the length still matches the header's size field and the edited
  // field is what gets the profile refused.
  const auto edited = [&](std::size_t at, std::string_view bytes) {
    std::string p = good;
    p.replace(at, bytes.size(), bytes);
    return p;
  };
  // The offsets follow the ICC layout: size at 0, signature at 36, tag count at 128, and the first
  // tag entry at 132 with its data offset at +4 and its length at +8.
  const std::string broken[] = {
      good.substr(0, 131),
      edited(36, "xcsp"),
      edited(0, std::string("\0\0\0\x01", 4)),
      edited(128, std::string("\0\0\x10\x01", 4)),             // 4097 tags
      edited(132 + 8, std::string("\0\0\0\x07", 4)),           // a tag smaller than 8 bytes
      edited(132 + 4, std::string("\0\0\0\x10", 4)),           // a tag inside the header
      edited(132 + 8, std::string("\0\0\x7f\xff", 4)),         // a tag past the end
  };
  for (const std::string& p : broken) EXPECT_FALSE(is_structurally_valid(p));
  ProfileSpec cmyk, grey;
  cmyk.colour_space = "CMYK";
  grey.colour_space = "GRAY";
  EXPECT_TRUE(is_rgb_profile(good));
  EXPECT_FALSE(is_rgb_profile(test_profile(cmyk)));
  EXPECT_EQ(rgb_only(test_profile(grey)), std::nullopt);
  EXPECT_EQ(rgb_only(good), good);
}

TEST(DeclaredRgbProfile, ReturnsOnlyValidRgbProfiles) {
  ProfileSpec cmyk, grey, lying;
  cmyk.colour_space = "CMYK";
  grey.colour_space = "GRAY";
  lying.size_field = 7;
  const std::string rgb = test_profile({});
  EXPECT_EQ(declared_rgb_profile(jpeg_with({app2_icc_segment(rgb, 1, 1)})), rgb);
  EXPECT_EQ(declared_rgb_profile(png_insert(png_of(marked_image(4, 4)), png_iccp("p", 0, rgb))), rgb);
  // A wrong colour space, a broken structure, a missing profile and empty input all give the same
  // empty result, without an exception.
  for (const ProfileSpec& spec : {cmyk, grey, lying})
    EXPECT_FALSE(declared_rgb_profile(jpeg_with({app2_icc_segment(test_profile(spec), 1, 1)})));
  EXPECT_FALSE(declared_rgb_profile(jpeg_of(marked_image(4, 4))));
  EXPECT_FALSE(declared_rgb_profile(""));
}

}  // namespace

}  // namespace color_identity_test
