// SHA-256 and HMAC-SHA256 (the digests that request signing for S3-compatible
// storage is made of) and MD5 (a name a user may give a picture's key). Over
// OpenSSL's libcrypto on Linux (crypto.cpp), over the system's CNG on Windows
// (win32/crypto.cpp); both give the same bytes.
//
// Inputs are taken as their bytes, with no conversion. Results are the raw
// bytes of the digest; HexLower writes them as text.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::platform {

// The SHA-256 digest of bytes: 32 raw bytes. Empty only when the library
// could not compute it (out of memory), which callers may treat as fatal
// to the request at hand.
std::string Sha256(std::string_view bytes);

// HMAC-SHA256 of message under key: 32 raw bytes; empty as Sha256.
std::string HmacSha256(std::string_view key, std::string_view message);

// The MD5 digest of bytes: 16 raw bytes; empty as Sha256. Only for names,
// never for anything that must resist forgery.
std::string Md5(std::string_view bytes);

// bytes as lower-case hexadecimal, two digits a byte.
std::string HexLower(std::string_view bytes);

}  // namespace pelorin::platform
