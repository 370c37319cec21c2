#pragma once
#include <expected>
#include <string>
#include <utility>

namespace larkspan {

// A failure: one user-facing message, handed on unchanged to where it is shown.
struct Error {
    std::string message;
};

template<typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error{std::move(message)}); }

}

// Evaluates a Result expression; on failure returns its error from the enclosing function.
#define TRY(expr)                                                          \
    ({                                                                     \
        auto _try_result = (expr);                                         \
        if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
        std::move(_try_result).value();                                    \
    })
