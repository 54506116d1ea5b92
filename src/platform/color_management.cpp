/*
 * Converts RGB pixels between two ICC profiles through Little CMS and hands out the embedded sRGB
 * profile. The 8-bit and 16-bit entry points share one template and differ only in sample type and
 * pixel format, which must agree. Each call builds its own context, profiles and transform, so
 * calls share no conversion state.
 */
#include "platform/color_management.h"

#include <lcms2.h>

#include <algorithm>

#include "base/embedded.h"

namespace halvesta::platform {

extern const base::EmbeddedFile srgb_profile_files[];

std::string_view srgb_icc_profile() { return srgb_profile_files[0].bytes(); }

namespace {

// Drops the library's message text; failures are noticed through the null handles it returns.
void quiet(cmsContext, cmsUInt32Number, const char*) {}

// The context, profiles and transform of one conversion, released together.
struct Conversion {
  cmsContext context = cmsCreateContext(nullptr, nullptr);
  cmsHPROFILE source = nullptr;
  cmsHPROFILE target = nullptr;
  cmsHTRANSFORM transform = nullptr;
  Conversion() = default;
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;
  // The context goes last because the transform and profiles were created in it. Null members are
  // skipped, so a conversion abandoned halfway is released too.
  ~Conversion() {
    if (transform) cmsDeleteTransform(transform);
    if (source) cmsCloseProfile(source);
    if (target) cmsCloseProfile(target);
    if (context) cmsDeleteContext(context);
  }
};

template <typename Sample>
TransformResult convert_pixels(std::string_view from, std::string_view to, Sample* pixels, std::size_t count,
                          cmsUInt32Number format) {
  Conversion c;
  if (!c.context) return TransformResult::TransformFailed;
  cmsSetLogErrorHandlerTHR(c.context, quiet);
  c.source = cmsOpenProfileFromMemTHR(c.context, from.data(), static_cast<cmsUInt32Number>(from.size()));
  c.target = cmsOpenProfileFromMemTHR(c.context, to.data(), static_cast<cmsUInt32Number>(to.size()));
  if (!c.source || !c.target) return TransformResult::ProfileRefused;
  if (cmsGetColorSpace(c.source) != cmsSigRgbData || cmsGetColorSpace(c.target) != cmsSigRgbData)
    return TransformResult::TransformFailed;
  c.transform = cmsCreateTransformTHR(c.context, c.source, format, c.target, format, INTENT_PERCEPTUAL, 0);
  if (!c.transform) return TransformResult::TransformFailed;
  constexpr std::size_t kChunk = 1 << 20;  // cmsDoTransform counts pixels in 32 bits
  // Every check that can fail lies before this loop, which is why a failure leaves the pixels as
  // they were. 2,500,000 pixels go in runs of 1,048,576, 1,048,576 and 402,848; offsets are times
  // 3 because `pixels` counts samples. A count of zero converts nothing and still answers Ok.
  for (std::size_t done = 0; done < count; done += kChunk) {
    const auto n = static_cast<cmsUInt32Number>(std::min(kChunk, count - done));
    cmsDoTransform(c.transform, pixels + done * 3, pixels + done * 3, n);
  }
  return TransformResult::Ok;
}

}  // namespace

TransformResult transform_rgb8(std::string_view from, std::string_view to, std::uint8_t* pixels,
                               std::size_t pixel_count) {
  return convert_pixels(from, to, pixels, pixel_count, TYPE_RGB_8);
}

TransformResult transform_rgb16(std::string_view from, std::string_view to, std::uint16_t* pixels,
                                std::size_t pixel_count) {
  return convert_pixels(from, to, pixels, pixel_count, TYPE_RGB_16);
}

}  // namespace halvesta::platform
