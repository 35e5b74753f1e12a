// sha256.h: SHA-256 of a byte string, for the audit log's chain. Our own
// small implementation: the front program is linked statically and takes no
// crypto library in for one hash.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

std::array<uint8_t, 32> sha256(std::string_view data);
// The digest as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
