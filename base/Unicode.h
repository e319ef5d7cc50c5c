#pragma once
// Unicode normal forms and case folding for share and file names (ICU).
#include <cstdint>
#include <span>
#include <string>

namespace base::unicode {

bool isValidUTF8(std::span<const uint8_t> bytes);
bool isValidUTF8(const std::string& s);
// Whether every byte is below 0x80 (such text is the same in every normal form).
bool isASCII(const std::string& s);
std::string nfc(const std::string& s);
std::string nfd(const std::string& s);
// Lowercase, locale-independent.
std::string lower(const std::string& s);
// NFC then lowercase: the form top-level restrictions are compared in.
std::string nfcLower(const std::string& s);
// Equal keys mean equal ignoring case and canonical equivalence.
std::string caselessKey(const std::string& s);
// Invalid sequences replaced by U+FFFD.
std::string decodeLossy(std::span<const uint8_t> bytes);

}  // namespace base::unicode
