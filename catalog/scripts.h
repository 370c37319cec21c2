#pragma once
#include <span>
#include <string_view>

#include "common/embedded.h"

namespace larkspan {

// The official tools' scripts, compiled into the program from catalog/scripts/ (see CMakeLists.txt).
std::span<const EmbeddedFile> catalog_scripts();

}

namespace larkspan::catalog {

// The text of catalog/scripts/<file>. A file that is not embedded is a defect of the build:
// the program stops with status 101.
std::string_view script_source(std::string_view file);

// Reports a defect of the catalog itself on standard error and exits with status 101.
[[noreturn]] void build_defect(std::string_view message);

}
