#pragma once
#include <array>
#include <cstdint>
#include <string_view>

// Digests that OpenSSL 3 keeps out of its default provider (MD2, MD4) or never had
// (the original Keccak-256 with the 0x01 padding byte). One-shot functions over a whole buffer.
namespace larkspan::ops::digest {

std::array<uint8_t, 16> md2(std::string_view data);
std::array<uint8_t, 16> md4(std::string_view data);
std::array<uint8_t, 32> keccak256(std::string_view data);

}
