// The run-result rule on its own, apart from the engine: the runner checks every answer with it, and
// programs that only run tools through workers (the desktop app) then link no engine or operation code.
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "runtime/sandbox.h"

namespace larkspan::runtime {

Result<Json> check_run_result(Json value, size_t error_units)
{
    if (!value.is_object()) return fail("Invalid run result: the result must be an object");
    std::vector<std::string> problems;
    for (auto const& [key, member] : value.as_object()) {
        if (key == "patch" || key == "error") continue;
        std::string problem = "member ";
        json::append_quoted(problem, key);
        problem += " is not allowed";
        problems.push_back(std::move(problem));
    }
    Json* patch = value.as_object().find("patch");
    if (patch && !patch->is_object()) problems.push_back("patch must be an object");
    Json* error = value.as_object().find("error");
    if (error && !error->is_string())
        problems.push_back("error must be a string");
    else if (error && text::utf16_length(error->as_string()) > error_units)
        problems.push_back("error must have at most " + std::to_string(error_units) + " characters");
    if (!problems.empty()) {
        std::string report = "Invalid run result: ";
        for (size_t i = 0; i < problems.size(); ++i)
            report += (i ? "; " : "") + problems[i];
        return fail(report);
    }
    JsonObject result;
    // Moved, not copied: a patch may hold tens of megabytes.
    result.append("patch", patch ? std::move(*patch) : Json::object());
    if (error) result.append("error", std::move(*error));
    return Json(std::move(result));
}

}
