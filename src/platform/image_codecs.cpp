/*
 * Turns JPEG, PNG, TIFF and WebP bytes in memory into pixel buffers or header information, reads
 * their orientation, and encodes pixels as JPEG or PNG. The public functions pass through one
 * dispatcher to a decoder per format, which reads the header, checks the caller's limits and only
 * then allocates the pixels. Failures surface as CodecError: libjpeg and libpng errors arrive
 * there by longjmp, libtiff errors through text kept beside the handle. Orientation is found
 * separately by walking the container to its Exif block, and is reported rather than applied to
 * the pixels.
 */
#include "platform/image_codecs.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace halvesta::platform {

unsigned channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Grey: return 1;
    case PixelLayout::GreyAlpha: return 2;
    case PixelLayout::Rgb: return 3;
    case PixelLayout::Rgba: return 4;
  }
  return 3;
}

bool has_alpha(PixelLayout layout) { return layout == PixelLayout::GreyAlpha || layout == PixelLayout::Rgba; }

unsigned sample_size(SampleType sample) {
  switch (sample) {
    case SampleType::U8: return 1;
    case SampleType::U16: return 2;
    case SampleType::F32: return 4;
  }
  return 1;
}

// Tells the format from the leading bytes alone. A shorter view simply fails the comparisons, and
// the explicit lengths keep the NUL bytes inside the TIFF signatures, which a plain C string would
// cut off.
ImageFormat sniff_format(std::string_view h) {
  if (h.size() >= 3 && static_cast<unsigned char>(h[0]) == 0xFF && static_cast<unsigned char>(h[1]) == 0xD8 &&
      static_cast<unsigned char>(h[2]) == 0xFF)
    return ImageFormat::Jpeg;
  if (h.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
  if (h.substr(0, 4) == std::string_view("II*\0", 4) || h.substr(0, 4) == std::string_view("MM\0*", 4))
    return ImageFormat::Tiff;
  // The size test must come first: substr(8, 4) throws when the view has fewer than 8 bytes. Bytes
  // 4 to 7 hold the RIFF size and are not compared.
  if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  return ImageFormat::Unknown;
}

// The match is exact, so the caller passes the extension in lower case and without its dot; "JPG"
// or ".jpg" gives Unknown.
ImageFormat format_for_extension(std::string_view e) {
  if (e == "jpg" || e == "jpeg") return ImageFormat::Jpeg;
  if (e == "png") return ImageFormat::Png;
  if (e == "tif" || e == "tiff") return ImageFormat::Tiff;
  if (e == "webp") return ImageFormat::Webp;
  return ImageFormat::Unknown;
}

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Bytes of a w × h image of `pixel_bytes` bytes per pixel, saturating.
std::uint64_t image_bytes(std::uint64_t w, std::uint64_t h, std::uint64_t pixel_bytes) {
  if (w == 0 || h == 0) return 0;
  // Dividing instead of multiplying finds the overflow before it happens. The first test must stay
  // first, since it guarantees that w * h in the second has not wrapped. pixel_bytes must not be
  // zero.
  if (w > kMaxU64 / h || w * h > kMaxU64 / pixel_bytes) return kMaxU64;
  return w * h * pixel_bytes;
}

// Why an image of w × h pixels of `pixel_bytes` (plus `extra` bytes) breaks the limits; empty when
// it does not.
std::string limit_violation(std::uint64_t w, std::uint64_t h, std::uint64_t pixel_bytes, const DecodeLimits& limits,
                            std::uint64_t extra = 0) {
  if (w > limits.max_width || h > limits.max_height)
    return "The image's dimensions (" + std::to_string(w) + " x " + std::to_string(h) +
           ") exceed the decoder's limits";
  const std::uint64_t need = image_bytes(w, h, pixel_bytes);
  // need is compared first so that the subtraction cannot wrap; extra is then measured against
  // what the pixels leave over. With a limit of 100, a need of 80 and an extra of 30, 30 > 20
  // reports a violation.
  if (need > limits.max_alloc || extra > limits.max_alloc - need)
    return "Memory limit exceeded: the image needs more memory than the decoder may allocate";
  return {};
}

void check_limits(std::uint64_t w, std::uint64_t h, std::uint64_t pixel_bytes, const DecodeLimits& limits) {
  if (std::string why = limit_violation(w, h, pixel_bytes, limits); !why.empty()) throw CodecError(why);
}

// Assembles the value byte by byte, so neither the alignment of p nor the host's byte order
// matters. The bytes 01 12 give 0x1201 when le is set and 0x0112 otherwise. The caller checks that
// the bytes exist.
std::uint16_t rd16(const unsigned char* p, bool le) { return le ? p[0] | p[1] << 8 : p[0] << 8 | p[1]; }
std::uint32_t rd32(const unsigned char* p, bool le) {
  // Each byte is widened to unsigned 32 bits before the shift; as a promoted int, a top byte of
  // 0x80 or more would be shifted into the sign bit.
  return le ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24
            : std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
const unsigned char* ubytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// ---------------------------------------------------------------------------------------------
// JPEG. libjpeg reports fatal errors through error_exit, which jumps back to the decoding
// function; nothing between that function and the library owns resources.

struct JpegError {
  // Must stay the first member: libjpeg only knows the address of pub, and jpeg_fail casts that
  // address back to the whole JpegError.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Formats the text while the library's state still describes the error, then jumps. The message
// lives in the JpegError of the function that called setjmp, so it is still there when that
// function throws.
[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* err = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, err->message);
  std::longjmp(err->jump, 1);
}

// A file that ends before its image data does is an error, not a picture padded with grey.
void jpeg_message(j_common_ptr c, int level) {
  // Negative levels are warnings. Only the premature end becomes a failure; other warnings and
  // trace messages are dropped and decoding goes on.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

// Works on inverted values, where 255 means no ink, so that a colour is simply the product of its
// channel and black. Adding 127 rounds to the nearest value: c = 200 and k = 100 give (20000 +
// 127) / 255 = 78. Without the inverted flag the samples are flipped first.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x) {
    unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    rgb[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
    rgb[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    rgb[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

// The smallest n of n/8 whose scaled long edge still reaches min_long_edge (8 when none does).
unsigned jpeg_scale_for(std::uint64_t long_edge, std::uint32_t min_long_edge) {
  // Rounds up as libjpeg does for scaled dimensions. For a long edge of 4000 and a minimum of
  // 1000, n = 1 gives 500 and n = 2 gives 1000, so 2 is returned. A minimum of 0 gives 1.
  for (unsigned n = 1; n < 8; ++n)
    if ((long_edge * n + 7) / 8 >= min_long_edge) return n;
  return 8;
}

// scale 0: header only. Otherwise decode at scale_num / 8 (or at the smallest scale reaching
// min_long_edge when scale is 9).
Image jpeg_decode(std::string_view bytes, const DecodeLimits& limits, int scale, std::uint32_t min_long_edge,
                  ImageInfo* info) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  // The objects with destructors are declared before setjmp, so a jump back does not skip them and
  // the throw that follows releases their memory.
  Image out;
  std::vector<std::uint8_t> cmyk_row;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_fail;
  err.pub.emit_message = jpeg_message;
  // Returns 0 when set and non-zero when jpeg_fail jumps here. It has to be armed before the first
  // library call that can fail, and the throw happens here rather than in the callback so that no
  // exception travels through C frames.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw CodecError(err.message);
  }
  jpeg_create_decompress(&cinfo);
  // This is the budget for libjpeg's own working memory. The minimum with LONG_MAX keeps the cast
  // in range where long is narrower than 64 bits.
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(limits.max_alloc, LONG_MAX));
  jpeg_mem_src(&cinfo, ubytes(bytes), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but not into RGB, so four-channel files are requested as CMYK and
  // cmyk_to_rgb does the last step. This must be set before the output dimensions are calculated.
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  const unsigned out_channels = grey ? 1 : 3;
  // Reports the stored dimensions, not the scaled ones, and the layout the pixels will have after
  // conversion: a CMYK file is described as Rgb.
  if (info) *info = {cinfo.image_width, cinfo.image_height, grey ? PixelLayout::Grey : PixelLayout::Rgb, SampleType::U8};
  cinfo.scale_num = scale > 8 ? jpeg_scale_for(std::max(cinfo.image_width, cinfo.image_height), min_long_edge)
                              : static_cast<unsigned>(scale == 0 ? 8 : scale);
  cinfo.scale_denom = 8;
  jpeg_calc_output_dimensions(&cinfo);
  {
    // Coefficient buffers of a progressive file are held whole: they count against the limit.
    const std::uint64_t coefficients =
        cinfo.progressive_mode ? image_bytes(cinfo.image_width, cinfo.image_height, 2ull * cinfo.num_components) : 0;
    // The stored dimensions must respect the width and height limits even when the scaled result
    // would fit; the 1 passed there is irrelevant, because the dimension test fires first. Memory
    // is judged on the scaled output plus the full-size coefficients, 2 bytes each: a progressive
    // 4000 x 3000 file with three components adds 72,000,000 bytes whatever the scale.
    std::string why = cinfo.image_width > limits.max_width || cinfo.image_height > limits.max_height
                          ? limit_violation(cinfo.image_width, cinfo.image_height, 1, limits)
                          : limit_violation(cinfo.output_width, cinfo.output_height, out_channels, limits, coefficients);
    // Both ways out release the decompressor first, since it has no destructor. A header-only call
    // gets an empty image and its result through info.
    if (!why.empty() || scale == 0) {
      jpeg_destroy_decompress(&cinfo);
      if (!why.empty()) throw CodecError(why);
      return out;
    }
  }
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.layout = grey ? PixelLayout::Grey : PixelLayout::Rgb;
  out.sample = SampleType::U8;
  out.data.resize(static_cast<std::size_t>(out.width) * out.height * out_channels);
  if (cmyk) cmyk_row.resize(static_cast<std::size_t>(out.width) * 4);
  // Files with an Adobe marker conventionally store CMYK inverted, which is the form cmyk_to_rgb
  // calculates with.
  const bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* row = out.data.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * out_channels;
    // Grey and RGB rows are written straight into the image. CMYK rows need four bytes per pixel
    // where the image has three, so they go through a row buffer of their own.
    JSAMPROW target = cmyk ? cmyk_row.data() : row;
    // Advances output_scanline, which is both the loop's condition and the index of the next row;
    // row must therefore be computed before this call.
    jpeg_read_scanlines(&cinfo, &target, 1);
    if (cmyk) cmyk_to_rgb(cmyk_row.data(), row, out.width, inverted);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// ---------------------------------------------------------------------------------------------
// PNG.

struct PngState {
  // One state serves both directions: data and pos feed the decoder, output receives the encoder's
  // bytes, and the jump buffer and texts are used by both.
  std::string_view data;
  std::size_t pos = 0;
  std::jmp_buf jump;
  char message[512] = {};
  char warning[200] = {};  // libpng warns first about a broken limit, then fails with a generic text
  std::string* output = nullptr;
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  // The precisions keep the joined text within the buffer: 300 + 2 + 199 characters and the
  // terminator make 502 of 512 bytes.
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  // No C++ object may live in this frame: the jump below skips its destructors.
  if (state->warning[0])
    std::snprintf(state->message, sizeof state->message, "%.300s: %.199s", message, state->warning);
  else
    std::snprintf(state->message, sizeof state->message, "%.300s", message);
  std::longjmp(state->jump, 1);
}
void png_warn(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  // Keeps the first warning only, so later ones cannot overwrite the cause that png_fail puts
  // behind its message.
  if (!state->warning[0]) std::snprintf(state->warning, sizeof state->warning, "%s", message);
}

void png_read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  // pos never passes the end, because it only advances by lengths checked here, so the subtraction
  // cannot wrap. png_error does not return; it ends in png_fail, and nothing is copied.
  if (state->data.size() - state->pos < length) png_error(png, "Read error: the file ends too early");
  std::memcpy(out, state->data.data() + state->pos, length);
  state->pos += length;
}

Image png_decode(std::string_view bytes, const DecodeLimits& limits, bool header_only, ImageInfo* info) {
  PngState state;
  state.data = bytes;
  Image out;
  std::vector<png_bytep> rows;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_warn);
  if (!png) throw CodecError("PNG decoder could not be created");
  png_infop pinfo = png_create_info_struct(png);
  if (!pinfo) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw CodecError("PNG decoder could not be created");
  }
  // Armed only once both structs exist, so the handler can destroy them together. state, out and
  // rows are declared earlier and are cleaned up by the throw.
  if (setjmp(state.jump)) {
    png_destroy_read_struct(&png, &pinfo, nullptr);
    throw CodecError(state.message);
  }
  png_set_read_fn(png, &state, png_read_bytes);
  png_set_user_limits(png, limits.max_width, limits.max_height);
  // The dimension limits do not cover the other chunks; this caps the memory a single one of them,
  // such as compressed text, may take.
  png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(std::min<std::uint64_t>(limits.max_alloc, SIZE_MAX)));
  png_read_info(png, pinfo);
  const int bit_depth = png_get_bit_depth(png, pinfo);
  const int color_type = png_get_color_type(png, pinfo);
  // The conversions leave 8-bit or 16-bit samples with one to four channels. They must be
  // requested before png_read_update_info, which recalculates the values read after it: a 4-bit
  // palette image with transparency then reports 4 channels of 8 bits.
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, pinfo, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // PNG stores 16-bit samples with the high byte first; the swap delivers them with the low byte
  // first, the order in memory on little-endian hosts.
  if (bit_depth == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, pinfo);
  const int channels = png_get_channels(png, pinfo);
  const int depth = png_get_bit_depth(png, pinfo);
  out.width = png_get_image_width(png, pinfo);
  out.height = png_get_image_height(png, pinfo);
  out.sample = depth == 16 ? SampleType::U16 : SampleType::U8;
  out.layout = channels == 1   ? PixelLayout::Grey
               : channels == 2 ? PixelLayout::GreyAlpha
               : channels == 3 ? PixelLayout::Rgb
                               : PixelLayout::Rgba;
  if (info) *info = {out.width, out.height, out.layout, out.sample};
  {
    std::string why = limit_violation(out.width, out.height, out.pixel_bytes(), limits);
    // libpng writes its own row length through the pointers set up below, so a row longer than
    // ours would run into the next one and, at the last row, past the buffer.
    if (why.empty() && png_get_rowbytes(png, pinfo) != out.row_bytes()) why = "PNG: unexpected row layout";
    if (!why.empty() || header_only) {
      png_destroy_read_struct(&png, &pinfo, nullptr);
      if (!why.empty()) throw CodecError(why);
      return out;
    }
  }
  out.data.resize(out.row_bytes() * out.height);
  rows.resize(out.height);
  // libpng needs all the rows at once because an interlaced image is filled in several passes over
  // the same rows. The pointers stay valid only while out.data is not resized.
  for (std::uint32_t y = 0; y < out.height; ++y) rows[y] = out.data.data() + out.row_bytes() * y;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &pinfo, nullptr);
  return out;
}

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngState*>(png_get_io_ptr(png))->output->append(reinterpret_cast<const char*>(data), length);
}
// The function has to exist although it does nothing: given a null pointer, libpng may install its
// stdio flush, which would treat the state as a FILE.
void png_flush_nothing(png_structp) {}

// ---------------------------------------------------------------------------------------------
// TIFF, read from memory through libtiff's client interface.

struct TiffMemory {
  // A view, not a copy: the caller's bytes must outlive the TIFF handle, as libtiff may read from
  // them at any time until it is closed.
  std::string_view data;
  std::uint64_t pos = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  // tiff_seek may leave pos beyond the end, so that is tested before the subtraction below. A read
  // across the end returns the bytes there are, and libtiff notices the short count.
  if (size <= 0 || m->pos >= m->data.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->data.size() - m->pos);
  std::memcpy(buf, m->data.data() + m->pos, n);
  m->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data.size() : 0;
  // Unsigned arithmetic also handles negative offsets: 10 before the end of 100 bytes arrives as
  // 2^64 - 10 and wraps to 90. The result is not limited to the data; tiff_read handles that.
  m->pos = base + off;
  return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_memory_size(thandle_t h) { return static_cast<TiffMemory*>(h)->data.size(); }
// Returning 1 tells libtiff that the whole file is mapped, so it can use the bytes in place
// instead of calling tiff_read. The const_cast only satisfies the signature; the file is opened
// for reading.
int tiff_map(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<TiffMemory*>(h);
  *base = const_cast<char*>(m->data.data());
  *size = m->data.size();
  return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<TiffMemory*>(user);
  // Only the first error is kept, since later ones tend to be consequences of it. Returning 1
  // stops libtiff from also calling its global handler, which would print the message.
  if (m->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    m->error = module && *module ? std::string(module) + ": " + text : std::string(text);
  }
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Ties the open TIFF to the memory state its callbacks use, so that a throw anywhere in decoding
// closes it. Copying is forbidden because libtiff holds the address of memory_, and two owners
// would close the same handle.
class TiffHandle {
 public:
  TiffHandle(std::string_view bytes, const DecodeLimits& limits) {
    memory_.data = bytes;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    // Limits each single allocation inside libtiff, not their sum; the pixel buffer is checked
    // separately in tiff_decode.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(std::min<std::uint64_t>(limits.max_alloc, INT64_MAX)));
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &memory_);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning, &memory_);
    tif_ = TIFFClientOpenExt("image", "r", &memory_, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_memory_size,
                             tiff_map, tiff_unmap, opts);
    // libtiff takes over the settings while opening, so the options can go at once, before fail
    // may throw. When opening fails, the destructor does not run, but there is no handle to close
    // either.
    TIFFOpenOptionsFree(opts);
    if (!tif_) fail("TIFF: the file could not be opened");
  }
  ~TiffHandle() {
    if (tif_) TIFFClose(tif_);
  }
  TiffHandle(const TiffHandle&) = delete;
  TiffHandle& operator=(const TiffHandle&) = delete;
  TIFF* get() const { return tif_; }
  // Prefers the error libtiff reported, which names the cause, and uses the fallback only when it
  // reported nothing.
  [[noreturn]] void fail(const std::string& fallback) const {
    throw CodecError(memory_.error.empty() ? fallback : memory_.error);
  }

 private:
  TiffMemory memory_;
  TIFF* tif_ = nullptr;
};

struct TiffLayout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t spp = 1, bps = 8, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK,
                planar = PLANARCONFIG_CONTIG;
  // True when the colours are stored multiplied by alpha; they are divided again after reading.
  bool associated_alpha = false;
  bool direct = false;  // strips or tiles can be copied straight into our layout
  ImageInfo info;
};

TiffLayout tiff_layout(TIFF* tif) {
  TiffLayout t;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
  // The Defaulted calls fill in the standard's default when a tag is absent. The photometric tag
  // has none, which is why it gets its own fallback below.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &t.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &t.planar);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric)) t.photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0)
    t.associated_alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Asks the JPEG codec to convert to RGB itself, which lets such files take the direct path. It
  // must happen before any sizes are queried, because the colour mode changes the strip, tile and
  // scanline sizes libtiff reports.
  if (t.photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && t.bps == 8 && t.spp == 3) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    t.photometric = PHOTOMETRIC_RGB;
  }
  const bool integer = t.format == SAMPLEFORMAT_UINT && (t.bps == 8 || t.bps == 16);
  const bool floating = t.format == SAMPLEFORMAT_IEEEFP && t.bps == 32;
  const bool grey = t.photometric == PHOTOMETRIC_MINISBLACK && (t.spp == 1 || t.spp == 2);
  const bool rgb = t.photometric == PHOTOMETRIC_RGB && (t.spp == 3 || t.spp == 4);
  // Direct copying needs interleaved samples in a type and channel count that PixelLayout can
  // express. A 16-bit RGB file keeps its depth this way, while a 1-bit or palette file is
  // described as 8-bit Rgba, the form libtiff's RGBA reader produces.
  t.direct = t.planar == PLANARCONFIG_CONTIG && (integer || floating) && (grey || rgb);
  if (t.direct) {
    t.info.layout = grey ? (t.spp == 1 ? PixelLayout::Grey : PixelLayout::GreyAlpha)
                         : (t.spp == 3 ? PixelLayout::Rgb : PixelLayout::Rgba);
    t.info.sample = floating ? SampleType::F32 : t.bps == 16 ? SampleType::U16 : SampleType::U8;
  } else {
    t.info.layout = PixelLayout::Rgba;
    t.info.sample = SampleType::U8;
  }
  t.info.width = t.width;
  t.info.height = t.height;
  return t;
}

// Divides the colours by alpha, which must be the last channel, rounding to nearest. With 8 bits,
// a colour of 64 at alpha 128 becomes (64 * 255 + 64) / 128 = 128. A colour above its alpha would
// exceed the range and is clamped to max.
template <typename T>
void unassociate(Image& image) {
  auto* p = reinterpret_cast<T*>(image.data.data());
  const unsigned ch = image.channels();
  const std::uint64_t max = std::numeric_limits<T>::max();
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t i = 0; i < n; ++i, p += ch) {
    const std::uint64_t a = p[ch - 1];
    // Zero alpha would divide by zero, and full alpha leaves the colours as they are.
    if (a == 0 || a == max) continue;
    for (unsigned c = 0; c + 1 < ch; ++c) p[c] = static_cast<T>(std::min<std::uint64_t>(max, (p[c] * max + a / 2) / a));
  }
}

Image tiff_decode(std::string_view bytes, const DecodeLimits& limits, bool header_only, ImageInfo* info) {
  TiffHandle handle(bytes, limits);
  TIFF* tif = handle.get();
  TiffLayout t = tiff_layout(tif);
  if (info) *info = t.info;
  if (t.width == 0 || t.height == 0) throw CodecError("TIFF: the image has no pixels");
  Image out;
  out.width = t.width;
  out.height = t.height;
  out.layout = t.info.layout;
  out.sample = t.info.sample;
  // Has to precede the resize below, so that a header claiming huge dimensions is refused before
  // memory is taken for it.
  check_limits(t.width, t.height, out.pixel_bytes(), limits);
  if (header_only) return out;
  const std::size_t row = out.row_bytes();
  out.data.resize(row * out.height);
  // The strips are read straight into out.data, so libtiff's idea of a row must match ours to the
  // byte.
  if (t.direct && static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) == row) {
    if (TIFFIsTiled(tif)) {
      std::uint32_t tw = 0, th = 0;
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
      const tmsize_t tile_size = TIFFTileSize(tif);
      // The copies below take th rows of tw pixels from the buffer, so a tile must hold at least
      // that much. Zero sizes would also keep the loops from advancing.
      if (tw == 0 || th == 0 || tile_size <= 0 ||
          static_cast<std::uint64_t>(tile_size) < static_cast<std::uint64_t>(tw) * th * out.pixel_bytes())
        handle.fail("TIFF: invalid tile layout");
      std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_size));
      for (std::uint32_t ty = 0; ty < t.height; ty += th) {
        for (std::uint32_t tx = 0; tx < t.width; tx += tw) {
          if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, 0), tile.data(), tile_size) < 0)
            handle.fail("TIFF: a tile could not be read");
          // Tiles at the right and bottom edges are stored full size with padding, and only the
          // part inside the image is copied. In a 600-pixel-wide image with 256-pixel tiles, the
          // third starts at 512 and gives 88 columns.
          const std::uint32_t rows = std::min(th, t.height - ty), cols = std::min(tw, t.width - tx);
          for (std::uint32_t r = 0; r < rows; ++r)
            std::memcpy(out.data.data() + (ty + r) * row + tx * out.pixel_bytes(),
                        tile.data() + static_cast<std::size_t>(r) * tw * out.pixel_bytes(), cols * out.pixel_bytes());
        }
      }
    } else {
      std::uint32_t rows_per_strip = t.height;
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
      // An absent tag yields a huge default that means one strip for the whole image; the clamp
      // turns it into the height and also rules out zero.
      rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, t.height);
      const std::uint32_t strips = TIFFNumberOfStrips(tif);
      // The second condition ignores surplus strips, and its product is 64-bit so that it cannot
      // wrap. With a height of 100 and 40 rows per strip, the strips start at 0, 40 and 80, and
      // the last is cut to 20 rows, so no read goes past the buffer.
      for (std::uint32_t s = 0; s < strips && std::uint64_t(s) * rows_per_strip < t.height; ++s) {
        const std::uint32_t first = s * rows_per_strip;
        const std::uint32_t rows = std::min(rows_per_strip, t.height - first);
        if (TIFFReadEncodedStrip(tif, s, out.data.data() + first * row, static_cast<tmsize_t>(rows * row)) < 0)
          handle.fail("TIFF: a strip could not be read");
      }
    }
    if (t.associated_alpha && has_alpha(out.layout)) {
      if (out.sample == SampleType::U8) unassociate<std::uint8_t>(out);
      if (out.sample == SampleType::U16) unassociate<std::uint16_t>(out);
    }
    return out;
  }
  // Everything else (palettes, CMYK, sub-byte samples, separate planes) through libtiff's RGBA
  // reader. The orientation is applied by the caller, so the reader is told the data is upright.
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  char emsg[1024] = {};
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(tif, emsg) || !TIFFRGBAImageBegin(&img, tif, 0, emsg))
    handle.fail(std::string("TIFF: ") + emsg);
  img.req_orientation = ORIENTATION_TOPLEFT;
  // The reader packs each pixel into 32 bits with red in the lowest byte, which on a little-endian
  // host lies in memory as R, G, B, A, the order of the Rgba layout.
  const int ok = TIFFRGBAImageGet(&img, reinterpret_cast<std::uint32_t*>(out.data.data()), t.width, t.height);
  const bool alpha = img.alpha != 0;
  // img has no destructor, so it is released before fail can throw; its alpha flag is saved first.
  TIFFRGBAImageEnd(&img);
  if (!ok) handle.fail("TIFF: the image could not be read");
  // The RGBA reader returns colours multiplied by alpha, even where the file stores them
  // unmultiplied, so this applies whatever associated_alpha says.
  if (alpha) unassociate<std::uint8_t>(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// WebP.

Image webp_decode(std::string_view bytes, const DecodeLimits& limits, bool header_only, ImageInfo* info) {
  WebPBitstreamFeatures f;
  // Parses only the header, which is enough for the dimensions, the limit check and a header-only
  // call.
  const VP8StatusCode status = WebPGetFeatures(ubytes(bytes), bytes.size(), &f);
  if (status != VP8_STATUS_OK) throw CodecError("WebP: invalid or unsupported bitstream (status " + std::to_string(status) + ")");
  if (f.has_animation) throw CodecError("WebP: animated images are not supported");
  Image out;
  out.width = static_cast<std::uint32_t>(f.width);
  out.height = static_cast<std::uint32_t>(f.height);
  out.layout = f.has_alpha ? PixelLayout::Rgba : PixelLayout::Rgb;
  if (info) *info = {out.width, out.height, out.layout, SampleType::U8};
  check_limits(out.width, out.height, out.pixel_bytes(), limits);
  if (header_only) return out;
  out.data.resize(out.row_bytes() * out.height);
  const int stride = static_cast<int>(out.row_bytes());
  // Decodes directly into the image. The function must match the layout chosen from has_alpha,
  // since both the stride and the buffer size follow from it.
  const std::uint8_t* ok =
      f.has_alpha ? WebPDecodeRGBAInto(ubytes(bytes), bytes.size(), out.data.data(), out.data.size(), stride)
                  : WebPDecodeRGBInto(ubytes(bytes), bytes.size(), out.data.data(), out.data.size(), stride);
  if (!ok) throw CodecError("WebP: the image data could not be decoded");
  return out;
}

Image decode_any(std::string_view bytes, ImageFormat format, const DecodeLimits& limits, bool header_only,
                 ImageInfo* info) {
  switch (format) {
    // For JPEG, scale 0 stands for the header alone and 8 for full size; the minimum edge of 0 is
    // not used with either.
    case ImageFormat::Jpeg: return jpeg_decode(bytes, limits, header_only ? 0 : 8, 0, info);
    case ImageFormat::Png: return png_decode(bytes, limits, header_only, info);
    case ImageFormat::Tiff: return tiff_decode(bytes, limits, header_only, info);
    case ImageFormat::Webp: return webp_decode(bytes, limits, header_only, info);
    case ImageFormat::Unknown: break;
  }
  throw CodecError("The image format could not be determined");
}

// The payload of the first JPEG APP1 "Exif" segment before the image data, if any.
std::optional<std::string_view> jpeg_exif(std::string_view b) {
  // Starts behind the two-byte start-of-image marker. The loop's bound also counts fill bytes, so
  // a long run of them ends the search.
  std::size_t pos = 2;
  for (int markers = 0; markers < 4096 && pos + 4 <= b.size(); ++markers) {
    if (static_cast<unsigned char>(b[pos]) != 0xFF) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(b[pos + 1]);
    // A marker may be preceded by any number of 0xFF fill bytes; moving on by one keeps the last
    // of them as the marker's prefix.
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    // These markers stand alone, without a length field, so only their two bytes are skipped.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    // The length is big-endian and includes its own two bytes but not the marker. A length of 16
    // means 14 bytes of payload from pos + 4, with the next marker at pos + 18.
    const std::size_t length = rd16(ubytes(b) + pos + 2, false);
    if (length < 2 || pos + 2 + length > b.size()) return std::nullopt;
    std::string_view payload = b.substr(pos + 4, length - 2);
    // APP1 is also used for other data such as XMP, so the identifier decides. It is cut off,
    // because exif_orientation expects the TIFF header first.
    if (marker == 0xE1 && payload.substr(0, 6) == std::string_view("Exif\0\0", 6)) return payload.substr(6);
    pos += 2 + length;
  }
  return std::nullopt;
}

std::optional<std::string_view> png_exif(std::string_view b) {
  std::size_t pos = 8;
  // Each chunk has 12 bytes around its data: length, type and checksum. After the 8-byte
  // signature, a 13-byte IHDR puts the next chunk at 8 + 12 + 13 = 33. The loop condition keeps
  // the subtraction below from wrapping; the checksum is not verified.
  while (pos + 12 <= b.size()) {
    const std::uint64_t length = rd32(ubytes(b) + pos, false);
    std::string_view type = b.substr(pos + 4, 4);
    if (length > b.size() - pos - 12) return std::nullopt;
    if (type == "eXIf") return b.substr(pos + 8, length);
    if (type == "IEND") return std::nullopt;
    pos += 12 + length;
  }
  return std::nullopt;
}

std::optional<std::string_view> webp_exif(std::string_view b) {
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::uint64_t length = rd32(ubytes(b) + pos + 4, true);
    if (length > b.size() - pos - 8) return std::nullopt;
    if (b.substr(pos, 4) == "EXIF") {
      std::string_view data = b.substr(pos + 8, length);
      // The block may carry the identifier JPEG uses or start directly with the TIFF header; both
      // forms are returned alike.
      if (data.substr(0, 6) == std::string_view("Exif\0\0", 6)) data.remove_prefix(6);
      return data;
    }
    // RIFF pads chunks to an even length without counting the padding: a length of 5 advances by 8
    // + 5 + 1 = 14.
    pos += 8 + length + (length & 1);
  }
  return std::nullopt;
}

}  // namespace

ImageInfo read_info(std::string_view bytes, ImageFormat format, const DecodeLimits& limits) {
  ImageInfo info;
  decode_any(bytes, format, limits, true, &info);
  return info;
}

Image decode_image(std::string_view bytes, ImageFormat format, const DecodeLimits& limits) {
  return decode_any(bytes, format, limits, false, nullptr);
}

Image decode_jpeg_scaled(std::string_view bytes, std::uint32_t min_long_edge, const DecodeLimits& limits) {
  // 9 lies outside the eighths and makes jpeg_decode choose the scale from min_long_edge. An image
  // smaller than that is decoded at full size, not enlarged.
  return jpeg_decode(bytes, limits, 9, min_long_edge, nullptr);
}

// Reads the orientation from the first directory of a TIFF structure. Nothing is returned when the
// header or directory is broken; 1, meaning upright, when the structure is readable but the tag is
// absent or unusable.
std::optional<int> exif_orientation(std::string_view tiff) {
  const unsigned char* p = ubytes(tiff);
  if (tiff.size() < 8) return std::nullopt;
  bool le;
  if (tiff.substr(0, 4) == std::string_view("II*\0", 4))
    le = true;
  else if (tiff.substr(0, 4) == std::string_view("MM\0*", 4))
    le = false;
  else
    return std::nullopt;
  const std::uint64_t ifd = rd32(p + 4, le);
  // Offsets count from the start of the header, so anything below 8 would point into it. The
  // 64-bit type keeps the sum from wrapping for offsets near 2^32.
  if (ifd < 8 || ifd + 2 > tiff.size()) return std::nullopt;
  const unsigned count = rd16(p + ifd, le);
  for (unsigned i = 0; i < count; ++i) {
    // Entries are 12 bytes each and follow the two-byte count: with the directory at 8, entry 2
    // starts at 8 + 2 + 24 = 34.
    const std::uint64_t e = ifd + 2 + 12ull * i;
    if (e + 12 > tiff.size()) return std::nullopt;
    if (rd16(p + e, le) != 274) continue;
    if (rd16(p + e + 2, le) != 3 || rd32(p + e + 4, le) < 1) return 1;
    // A 16-bit value sits at the start of the four-byte value field in both byte orders, so it is
    // read as 16 bits; reading 32 would give a wrong number in big-endian files.
    const int value = rd16(p + e + 8, le);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

Orientation read_orientation(std::string_view bytes, ImageFormat format) {
  std::optional<std::string_view> exif;
  switch (format) {
    case ImageFormat::Jpeg: exif = jpeg_exif(bytes); break;
    case ImageFormat::Png: exif = png_exif(bytes); break;
    case ImageFormat::Webp: exif = webp_exif(bytes); break;
    // A TIFF file is itself the structure Exif embeds, so its own first directory is read, and
    // has_exif stays false.
    case ImageFormat::Tiff: exif = bytes; break;
    case ImageFormat::Unknown: break;
  }
  Orientation o;
  if (!exif) return o;
  o.has_exif = format != ImageFormat::Tiff;
  const std::optional<int> value = exif_orientation(*exif);
  if (value)
    o.value = *value;
  else
    o.malformed = true;
  return o;
}

std::string encode_jpeg(const Image& image, int quality) {
  if (image.sample != SampleType::U8 || (image.layout != PixelLayout::Rgb && image.layout != PixelLayout::Grey))
    throw CodecError("JPEG encoder: only 8-bit grey or RGB pixels can be encoded");
  if (image.width == 0 || image.height == 0 || image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    throw CodecError("JPEG encoder: invalid image dimensions");
  // The rows are addressed by width and height alone, so a shorter buffer would be read past its
  // end.
  if (image.data.size() != image.row_bytes() * image.height)
    throw CodecError("JPEG encoder: pixel buffer does not match the dimensions");
  jpeg_compress_struct cinfo;
  JpegError err;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    throw CodecError(err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = static_cast<int>(image.channels());
  cinfo.in_color_space = image.layout == PixelLayout::Grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space and overwrite the quality tables, so this call belongs
  // between the two.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.data.data() + image.row_bytes() * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // libjpeg allocates the buffer with malloc and leaves it to the caller; the bytes are copied out
  // before it is released with free rather than delete.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string encode_png(const Image& image) {
  if (image.sample == SampleType::F32) throw CodecError("PNG encoder: floating-point samples cannot be encoded");
  if (image.data.size() != image.row_bytes() * image.height) throw CodecError("PNG encoder: pixel buffer does not match the dimensions");
  PngState state;
  // Declared before setjmp, like state, so that the partly written output is released when an
  // error is thrown.
  std::string out;
  state.output = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_warn);
  if (!png) throw CodecError("PNG encoder could not be created");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw CodecError("PNG encoder could not be created");
  }
  if (setjmp(state.jump)) {
    png_destroy_write_struct(&png, &info);
    throw CodecError(state.message);
  }
  png_set_write_fn(png, &state, png_write_bytes, png_flush_nothing);
  // The lowest compressing level trades file size for speed; the pixels are the same at every
  // level.
  png_set_compression_level(png, 1);
  const int type = image.layout == PixelLayout::Grey        ? PNG_COLOR_TYPE_GRAY
                   : image.layout == PixelLayout::GreyAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA
                   : image.layout == PixelLayout::Rgb       ? PNG_COLOR_TYPE_RGB
                                                            : PNG_COLOR_TYPE_RGB_ALPHA;
  const int depth = image.sample == SampleType::U16 ? 16 : 8;
  // Zero or excessive dimensions are rejected here by libpng, which reaches the caller as a
  // CodecError through png_fail.
  png_set_IHDR(png, info, image.width, image.height, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Samples are held in the order png_decode produces and must be swapped back to PNG's. libpng
  // wants this request after png_write_info and before the first row.
  if (depth == 16) png_set_swap(png);
  for (std::uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(image.data.data() + image.row_bytes() * y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace halvesta::platform
