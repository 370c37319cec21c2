#pragma once
#include <string>
#include <string_view>

#include "common/json.h"

// The workbench's frame as the page's first render draws it in the default style (web/src/workbench/
// Workbench.tsx): the sidebar with its search row and one row per tool, each with its icon. Web mode writes it
// into the page it serves so the browser paints the frame while the script still loads; the first render takes
// its place. Only what reads the same in every locale is drawn, and no row is marked selected: the first render
// adds titles, the selection and the rest where the frame leaves room for them, so nothing drawn moves.
namespace larkspan::server {

// `html` with the frame of the tools in `catalog` (in its order, which is the order the first render lists)
// inside its empty app element; `html` unchanged when it has none.
std::string with_workbench_frame(std::string_view html, const Json& catalog);

}
