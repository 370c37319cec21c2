// Throughput of the digests behind "hash" on 20 MiB, one digest at a time and all nine through the operation.
// Input: $LARKSPAN_BENCH_DATA/h.bin (the shared bench inputs) when set, else deterministic pseudo-random bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>

#include <openssl/evp.h>

#include "ops/crypto/digests.h"
#include "ops/support/encoding.h"
#include "ops/operation.h"

using namespace larkspan;

namespace {

const std::string& input()
{
    static const std::string data = [] {
        std::string out;
        if (const char* dir = std::getenv("LARKSPAN_BENCH_DATA")) {
            if (FILE* file = std::fopen((std::string(dir) + "/h.bin").c_str(), "rb")) {
                char buffer[1 << 16];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
                    out.append(buffer, n);
                std::fclose(file);
            }
        }
        if (out.empty()) {
            std::mt19937_64 rng(0x5EED2024);
            out.resize(20u << 20);
            for (size_t i = 0; i + 8 <= out.size(); i += 8) {
                uint64_t v = rng();
                std::memcpy(out.data() + i, &v, 8);
            }
        }
        return out;
    }();
    return data;
}

template<typename F>
void digest(benchmark::State& state, F f)
{
    auto const& data = input();
    for (auto _ : state)
        benchmark::DoNotOptimize(f(data));
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

void evp(benchmark::State& state, const EVP_MD* (*md)())
{
    digest(state, [md](const std::string& data) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), out, &size, md(), nullptr);
        return out[0];
    });
}

void BM_MD2(benchmark::State& s) { digest(s, [](const std::string& d) { return ops::digest::md2(d); }); }
void BM_MD4(benchmark::State& s) { digest(s, [](const std::string& d) { return ops::digest::md4(d); }); }
void BM_MD5(benchmark::State& s) { evp(s, EVP_md5); }
void BM_SHA1(benchmark::State& s) { evp(s, EVP_sha1); }
void BM_SHA224(benchmark::State& s) { evp(s, EVP_sha224); }
void BM_SHA256(benchmark::State& s) { evp(s, EVP_sha256); }
void BM_SHA384(benchmark::State& s) { evp(s, EVP_sha384); }
void BM_SHA512(benchmark::State& s) { evp(s, EVP_sha512); }
void BM_Keccak256(benchmark::State& s) { digest(s, [](const std::string& d) { return ops::digest::keccak256(d); }); }

// The whole operation as the official tool calls it for a file: Base64 in, nine digests out.
void BM_HashOperation(benchmark::State& state)
{
    auto const& data = input();
    std::string base64 = ops::encoding::base64url_encode(data);
    Json args(JsonObject {{"base64", Json(base64)}});
    for (auto _ : state) {
        auto result = ops::call("hash", args);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

}

BENCHMARK(BM_MD2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MD4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MD5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA224)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keccak256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashOperation)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
