#pragma once
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace larkspan::testing {

// The clock the host's session tests stop at.
inline constexpr uint64_t session_now_ms = 1'700'000'000'123;

// An empty folder named after the running test, so parallel runs and tests never share one.
inline std::filesystem::path fresh_test_folder(std::string_view prefix)
{
    auto folder = std::filesystem::temp_directory_path()
        / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// The session file's text as the host writes it.
inline std::string session_text(const std::string& token, uint64_t expires_at)
{
    return R"({"token":")" + token + R"(","userId":"u1","expiresAt":)" + std::to_string(expires_at) + "}";
}

// Puts `text` where the host keeps the session of the data folder `data`.
inline void store_session(const std::filesystem::path& data, const std::string& text)
{
    std::filesystem::create_directories(data / "auth");
    std::ofstream(data / "auth" / "session.json", std::ios::binary) << text;
}

}
