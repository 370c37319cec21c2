#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

namespace larkspan::ops::xml {

// Refuses document types and entity declarations, then checks that the text is well-formed XML 1.0;
// a fault is reported as the checker's message followed by " (line N)".
Result<void> check(std::string_view text);

enum class Layout { Indented, Compact };

// Checks, then prints one node per line indented by `indent` (Compact: no indentation and no line
// separators). An element whose content is only text stays on one line.
Result<std::string> format(std::string_view text, Layout layout, std::string_view indent);

}
