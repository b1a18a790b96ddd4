#pragma once
// Checks a downloaded file against the digest the package configuration announces for it, before
// anything runs it.

#include <string>

// True when the SHA-256 of the file's bytes equals `hexDigest` (64 hexadecimal digits, either
// case). False for a file that cannot be read and for a digest that is not 64 hex digits.
bool VerifyFileSha256(const std::wstring& path, const std::wstring& hexDigest);

// The SHA-256 of the file as 64 lower-case hex digits; empty when the file cannot be read.
std::wstring FileSha256Hex(const std::wstring& path);
