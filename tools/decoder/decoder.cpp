// halvesta-decoder: renders an HEIC, HEIF or camera raw file to PNG, or reports its pixel size.
//
//   halvesta-decoder -s format png -Z MAX INPUT --out OUTPUT
//       writes OUTPUT as an 8-bit sRGB PNG, upright, the long edge at most MAX pixels
//   halvesta-decoder -g pixelWidth -g pixelHeight INPUT
//       prints INPUT, then "  pixelWidth: W" and "  pixelHeight: H", one per line
//
// Failures print one line to standard error and exit with status 1 (2 for a usage error).
#include <libheif/heif.h>
#include <libraw/libraw.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/color_management.h"
#include "platform/image_codecs.h"
#include "platform/pixel_ops.h"

using halvesta::platform::Image;
using halvesta::platform::PixelLayout;
using halvesta::platform::SampleType;

namespace {

// Matches the command line against two exact forms and runs render() or query(), both of which use
// is_heif() to choose between libheif and LibRaw. For a render, either decoder fills a Decoded,
// to_srgb() converts its pixels in place, and the result is scaled, encoded and written. A query
// reads the size without decoding the pixels. Errors found on the way are thrown as Failure, which
// does not derive from std::exception, so main() catches it separately and turns it into one line
// and status 1.
struct Failure {
  std::string message;
};

// Rows are packed without padding. decode_raw() leaves icc empty because LibRaw has already
// converted the colours.
struct Decoded {
  Image image;
  std::string icc;  // the embedded profile, when there is one
};

// Decides by the file's first bytes, not its extension. Anything but a clear "no" counts as HEIF,
// so a variant that libheif recognises but cannot decode is reported as a HEIF failure and is not
// tried as raw. Fewer than 12 bytes cannot hold the file type and go to LibRaw.
bool is_heif(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) throw Failure{std::string("无法打开原图：") + std::strerror(errno)};
  unsigned char head[64];
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n >= 12 && heif_check_filetype(head, static_cast<int>(n)) != heif_filetype_no;
}

struct HeifContext {
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  // The handle comes from the context, so it is released first.
  ~HeifContext() {
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
  }
  // Copies the message into the Failure, so the text outlives the context.
  void check(heif_error e) const {
    if (e.code != heif_error_Ok) throw Failure{std::string("HEIF 解码失败：") + e.message};
  }
  explicit HeifContext(const char* path) {
    check(heif_context_read_from_file(ctx, path, nullptr));
    check(heif_context_get_primary_image_handle(ctx, &handle));
  }
};

Decoded decode_heif(const char* path) {
  HeifContext heif(path);
  const bool alpha = heif_image_handle_has_alpha_channel(heif.handle);
  heif_image* raw = nullptr;
  // Null options keep libheif's default of applying the file's rotation and mirroring, which makes
  // the picture upright. The interleaved 8-bit formats match the Rgb and Rgba layouts set below.
  heif.check(heif_decode_image(heif.handle, &raw, heif_colorspace_RGB,
                               alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr));
  std::unique_ptr<heif_image, void (*)(const heif_image*)> img(raw, heif_image_release);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
  const int w = heif_image_get_width(img.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(img.get(), heif_channel_interleaved);
  if (!plane || w <= 0 || h <= 0) throw Failure{"HEIF 解码失败：没有图像数据"};
  Decoded d;
  d.image.width = static_cast<std::uint32_t>(w);
  d.image.height = static_cast<std::uint32_t>(h);
  d.image.layout = alpha ? PixelLayout::Rgba : PixelLayout::Rgb;
  d.image.data.resize(d.image.row_bytes() * d.image.height);
  // The plane's stride may be longer than a packed row. Copying the plane in one go would carry
  // the padding along and skew the picture.
  for (int y = 0; y < h; ++y)
    std::memcpy(d.image.data.data() + d.image.row_bytes() * y, plane + static_cast<std::size_t>(stride) * y,
                d.image.row_bytes());
  // Only ICC profiles are taken. With any other colour description icc stays empty, and to_srgb()
  // leaves the pixels alone.
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(heif.handle);
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    d.icc.resize(heif_image_handle_get_raw_color_profile_size(heif.handle));
    // An unreadable profile does not fail the decode; the picture is treated as having none.
    if (d.icc.empty() || heif_image_handle_get_raw_color_profile(heif.handle, d.icc.data()).code != heif_error_Ok)
      d.icc.clear();
  }
  return d;
}

[[noreturn]] void raw_failure(int rc) { throw Failure{std::string("RAW 解码失败：") + libraw_strerror(rc)}; }

// The order matters: the sizes are known only after open_file(), and half_size has to be set
// before unpack() and dcraw_process() do their work.
Decoded decode_raw(const char* path, std::uint32_t max_edge) {
  // A LibRaw object is large, so it lives on the heap.
  auto raw = std::make_unique<LibRaw>();
  libraw_output_params_t& p = raw->imgdata.params;
  p.use_camera_wb = 1;
  p.output_color = 1;  // sRGB primaries
  p.output_bps = 8;
  // LibRaw takes the inverse of the power here and the slope of the linear part near black in
  // gamm[1].
  p.gamm[0] = 1 / 2.4;  // the sRGB tone curve
  p.gamm[1] = 12.92;
  if (int rc = raw->open_file(path); rc != LIBRAW_SUCCESS) raw_failure(rc);
  // Half-size output skips demosaicing; it is used when it still covers the requested edge.
  const auto& s = raw->imgdata.sizes;
  // For 6000 x 4000 the half-size edge is 3000: MAX 2048 uses it, while MAX 4000 needs the full
  // decode.
  p.half_size = std::max(s.width, s.height) / 2 >= max_edge ? 1 : 0;
  if (int rc = raw->unpack(); rc != LIBRAW_SUCCESS) raw_failure(rc);
  if (int rc = raw->dcraw_process(); rc != LIBRAW_SUCCESS) raw_failure(rc);
  int rc = LIBRAW_SUCCESS;
  libraw_processed_image_t* out = raw->dcraw_make_mem_image(&rc);
  if (!out) raw_failure(rc);
  // Memory from dcraw_make_mem_image() has to go back through LibRaw's own release function.
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> guard(out, LibRaw::dcraw_clear_mem);
  if (out->type != LIBRAW_IMAGE_BITMAP || out->bits != 8 || (out->colors != 3 && out->colors != 1) ||
      out->width == 0 || out->height == 0)
    throw Failure{"RAW 解码失败：不支持的输出格式"};
  Decoded d;
  d.image.width = out->width;
  d.image.height = out->height;
  d.image.layout = out->colors == 3 ? PixelLayout::Rgb : PixelLayout::Grey;
  // Copies the pixels, since guard frees LibRaw's buffer on return.
  d.image.data.assign(out->data, out->data + d.image.row_bytes() * d.image.height);
  return d;
}

// The picture in sRGB: an embedded RGB profile is converted; anything else is taken as sRGB.
void to_srgb(Decoded& d) {
  // The transform takes three-channel pixels, so grey ones stay as they are.
  if (d.icc.empty() || d.image.layout == PixelLayout::Grey) return;
  Image& img = d.image;
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  if (img.layout == PixelLayout::Rgb) {
    halvesta::platform::transform_rgb8(d.icc, halvesta::platform::srgb_icc_profile(), img.data.data(), n);
    return;
  }
  // The transform wants three bytes per pixel, so the colours are copied out and back around it;
  // the alpha bytes in img.data are never touched.
  std::vector<std::uint8_t> rgb(n * 3);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(&rgb[i * 3], &img.data[i * 4], 3);
  // If the conversion fails, the original colours stay and are taken as sRGB.
  if (halvesta::platform::transform_rgb8(d.icc, halvesta::platform::srgb_icc_profile(), rgb.data(), n) ==
      halvesta::platform::TransformResult::Ok)
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&img.data[i * 4], &rgb[i * 3], 3);
}

int render(const char* input, std::uint32_t max_edge, const char* output) {
  Decoded d = is_heif(input) ? decode_heif(input) : decode_raw(input, max_edge);
  to_srgb(d);
  // The same bound for both sides limits the long edge, whichever side that is.
  const auto [w, h] = halvesta::platform::fit_within(d.image.width, d.image.height, max_edge, max_edge);
  const Image scaled = halvesta::platform::resize(d.image, w, h, halvesta::platform::Filter::Triangle);
  const std::string png = halvesta::platform::encode_png(scaled);
  // Opened only once the PNG is complete, so a failed decode leaves an existing OUTPUT untouched.
  std::FILE* f = std::fopen(output, "wb");
  // fclose() is checked too, because buffered bytes may fail to reach the disk only then.
  if (!f || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0)
    throw Failure{std::string("无法写入输出文件：") + std::strerror(errno)};
  return 0;
}

int query(const char* input) {
  std::uint32_t w = 0, h = 0;
  if (is_heif(input)) {
    HeifContext heif(input);
    w = static_cast<std::uint32_t>(heif_image_handle_get_width(heif.handle));
    h = static_cast<std::uint32_t>(heif_image_handle_get_height(heif.handle));
  } else {
    auto raw = std::make_unique<LibRaw>();
    if (int rc = raw->open_file(input); rc != LIBRAW_SUCCESS) raw_failure(rc);
    // Applies the camera's rotation to iwidth and iheight without unpacking, so a portrait shot
    // reports its upright size.
    if (int rc = raw->adjust_sizes_info_only(); rc != LIBRAW_SUCCESS) raw_failure(rc);
    w = raw->imgdata.sizes.iwidth;
    h = raw->imgdata.sizes.iheight;
  }
  std::printf("%s\n  pixelWidth: %u\n  pixelHeight: %u\n", input, w, h);
  // Flushing here lets a failed write to standard output show in the exit status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The whole text must be a positive decimal number that fits 32 bits: "2048" passes; "", "0",
// "-5", "12px" and "4294967296" do not.
bool parse_edge(std::string_view text, std::uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Leaves out the program name, so a[i] is argv[i + 1]: INPUT is a[5] or argv[6]. The calls below
  // pass argv because they need C strings.
  const std::vector<std::string_view> a(argv + 1, argv + argc);
  std::uint32_t max_edge = 0;
  try {
    // The size is tested first, which keeps every index after it in range.
    if (a.size() == 8 && a[0] == "-s" && a[1] == "format" && a[2] == "png" && a[3] == "-Z" &&
        parse_edge(a[4], max_edge) && a[6] == "--out")
      return render(argv[6], max_edge, argv[8]);
    if (a.size() == 5 && a[0] == "-g" && a[1] == "pixelWidth" && a[2] == "-g" && a[3] == "pixelHeight")
      return query(argv[5]);
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s\n", f.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "解码失败：%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: halvesta-decoder -s format png -Z MAX INPUT --out OUTPUT\n"
               "       halvesta-decoder -g pixelWidth -g pixelHeight INPUT\n");
  return 2;
}
