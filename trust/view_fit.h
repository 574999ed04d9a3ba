// Whether the files one start of the EPROM tool needs fit the tool's view
// (trust/tool_view.h): the files the tool gets beside it (every listed file
// but the catalog and the images the catalog names) and the one image the
// start writes, each taking its size rounded up to whole pages, as in the
// view's file system. The one rule for qelvex, qelvex-check and
// qelvex-publish (through qelvex-check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trust {

// The room a file of `size` bytes takes in a view.
uint64_t view_bytes_of(uint64_t size);

// "" when the tool's files (`tool_bytes`, already in view bytes) and an
// image of `image_size` bytes (0: the version query, no image) fit the
// view; otherwise why not, in the words qelvex uses when a view fills up.
std::string view_fit_problem(uint64_t tool_bytes, uint64_t image_size);

// "" when `count` files of the tool taking `tool_bytes` of a view leave room
// in it; otherwise the reason a bundle is refused for them, as qelvex and
// qelvex-check word it for the bundle directory.
std::string tool_files_fit_problem(std::size_t count, uint64_t tool_bytes);

}  // namespace trust
