#include "spool.h"

#include <string>

namespace halvesta::headless {
namespace {

// An unnamed file that goes when the last piece holding it does.
struct SpoolFile {
  std::FILE* file = std::tmpfile();
  std::size_t size = 0;
  ~SpoolFile() {
    if (file) std::fclose(file);
  }
};

AppError spool_failed() { return AppError::file_io("无法暂存回复"); }

}  // namespace

shell::CommandReply spooled_reply(shell::CommandReply reply) {
  if (!reply.text.streamed()) return reply;
  try {
    auto spool = std::make_shared<SpoolFile>();
    if (!spool->file) throw spool_failed();
    reply.text.each([&](std::string_view part) {
      if (std::fwrite(part.data(), 1, part.size(), spool->file) != part.size()) throw spool_failed();
      spool->size += part.size();
    });
    if (std::fflush(spool->file) != 0) throw spool_failed();
    base::TextRope text;
    text.append_streamed(
        [spool](const base::TextRope::Sink& sink) {
          std::rewind(spool->file);
          std::string part(std::size_t{1} << 20, '\0');
          for (std::size_t left = spool->size; left > 0;) {
            const std::size_t n = std::fread(part.data(), 1, std::min(left, part.size()), spool->file);
            if (n == 0) throw spool_failed();
            sink(std::string_view(part.data(), n));
            left -= n;
          }
        },
        spool->size);
    return {reply.ok, nullptr, std::move(text)};
  } catch (const AppError& e) {
    return {false, json::Ordered(e.to_json())};
  } catch (const std::exception& e) {
    return {false, json::Ordered(AppError("INTERNAL", e.what()).to_json())};
  }
}

}  // namespace halvesta::headless
