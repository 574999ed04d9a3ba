/*
 * Sizes files as the EPROM tool's view holds them, each rounded up to whole pages, and words why a
 * start's files overflow it; tool_files_fit_problem reuses view_fit_problem with no image to judge
 * the tool's files alone.
 */
#include "trust/view_fit.h"

#include <unistd.h>

#include "trust/tool_view.h"

namespace trust {

namespace {

uint64_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);
    // A non-positive answer from sysconf falls back to 4096.
    return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

}  // namespace

uint64_t view_bytes_of(uint64_t size) {
    const uint64_t page = page_size();
    // Rounds up without adding first, so sizes near the maximum cannot wrap: with 4096-byte pages,
    // 5000 takes 8192 and 0 takes 0.
    return size / page * page + (size % page != 0 ? page : 0);
}

std::string view_fit_problem(uint64_t tool_bytes, uint64_t image_size) {
    const uint64_t image = view_bytes_of(image_size);
    // The first test keeps the subtraction from wrapping, and comparing against the remainder
    // avoids an overflowing sum.
    if (tool_bytes <= kMaxViewBytes && image <= kMaxViewBytes - tool_bytes) return "";
    return "does not fit the tool's view: the files it needs exceed " + std::to_string(kMaxViewBytes) + " bytes";
}

std::string tool_files_fit_problem(std::size_t count, uint64_t tool_bytes) {
    // An image size of 0 takes no view bytes, so only the tool's files are judged.
    const std::string problem = view_fit_problem(tool_bytes, 0);
    if (problem.empty()) return "";
    return "the bundle " + problem + ": the " + std::to_string(count) +
           " files other than the catalog and its images, which the tool gets at each start, take " +
           std::to_string(tool_bytes) + " bytes of it";
}

}  // namespace trust
