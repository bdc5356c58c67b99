#pragma once

#include "platform/file_tree.hpp"

namespace wattlark::platform {

// The read-only file tree that the program holds within itself, made at build
// time from folders of the source tree (see cmake/embed_files.cmake). In
// wattlark it holds "legal-notices/" and everything below it. No file is read
// at run time.
FileTree EmbeddedFiles();

}  // namespace wattlark::platform
