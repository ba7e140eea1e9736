/*
 * Builds an AWS Signature Version 4 Authorization header for one request. SignV4 copies the
 * caller's headers and adds the date, payload-hash and optional token headers. It then encodes and
 * sorts the query and folds the headers into a sorted lower-case map. From these it builds the
 * canonical request, the string to sign, a key derived from the secret in four HMAC steps, and the
 * signature. AmzDate supplies both the timestamp header and the eight-digit date in the scope and
 * key, so both come from the same unixTime.
 */
#include "storage/s3/signer.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/crypto.h"
#include "util/codepage.h"

namespace pelorin::s3 {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
  return lower;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A header value as signed: blanks trimmed at both ends and every run of
// blanks inside made one space.
std::string SignedValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (IsBlank(c)) {
      // A blank only marks a pending space once something has been written, so leading blanks
      // vanish; the space is written only before the next non-blank, so trailing ones vanish too:
      // "  a \t b  " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  // Traced for days 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month 1 and year
  // 369 + 1600 + 1 = 1970.
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

std::string AmzDate(std::int64_t unixTime) {
  // Rounds down for negative times so secondOfDay stays in 0..86399: -1 gives days -1 and second
  // 86399, that is 19691231T235959Z.
  std::int64_t days = unixTime >= 0 ? unixTime / 86400 : (unixTime - 86399) / 86400;
  std::int64_t secondOfDay = unixTime - days * 86400;
  int year, month, day;
  CivilFromDays(days, year, month, day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", year, month, day,
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60));
  return text;
}

std::string PayloadHash(std::string_view bytes) {
  return platform::HexLower(platform::Sha256(bytes));
}

std::string S3Path(std::string_view prefix, std::string_view key) {
  return std::string(prefix) + PercentEncode(key, "/");
}

SignedRequest SignV4(const SigningRequest& request, const Credentials& credentials,
                     std::string_view region, std::string_view service, std::int64_t unixTime) {
  SignedRequest out;
  const std::string amzDate = AmzDate(unixTime);
  const std::string date = amzDate.substr(0, 8);

  // These headers are added before the canonical map is built, so they are signed as well as sent.
  out.headers = request.headers;
  out.headers.emplace_back("x-amz-date", amzDate);
  out.headers.emplace_back("x-amz-content-sha256", request.payloadHash);
  if (!credentials.sessionToken.empty()) {
    out.headers.emplace_back("x-amz-security-token", credentials.sessionToken);
  }

  // Sorted by the encoded name, then the encoded value (repeated names).
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query) {
    query.emplace_back(PercentEncode(name), PercentEncode(value));
  }
  // Pairs compare by name, then value, so a repeated name is ordered by its encoded values.
  std::sort(query.begin(), query.end());
  for (const auto& [name, value] : query) {
    if (!out.query.empty()) out.query += '&';
    out.query += name + "=" + value;
  }

  // Lower-case names, sorted; a repeated name's values joined in the order
  // they are sent.
  std::map<std::string, std::string> canonical;
  // Host is entered first; a Host line among the request's headers would be appended to it after a
  // comma.
  canonical["host"] = SignedValue(request.host);
  for (const auto& [name, value] : out.headers) {
    std::string key = LowerCase(name);
    // The first occurrence of a lower-case name keeps its slot; later ones append their values in
    // sending order.
    auto [it, fresh] = canonical.emplace(key, SignedValue(value));
    if (!fresh) it->second += "," + SignedValue(value);
  }
  std::string headerBlock, signedHeaders;
  // The map iterates in sorted key order, so the header block and the SignedHeaders list name the
  // same headers in the same order.
  for (const auto& [name, value] : canonical) {
    headerBlock += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }

  // headerBlock already ends in a newline, so the extra one leaves a blank line before the
  // signed-header list.
  out.canonicalRequest = request.method + "\n" + request.path + "\n" + out.query + "\n" +
                         headerBlock + "\n" + signedHeaders + "\n" + request.payloadHash;
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  out.stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" +
                     platform::HexLower(platform::Sha256(out.canonicalRequest));

  std::string key = platform::HmacSha256("AWS4" + credentials.secretKey, date);
  key = platform::HmacSha256(key, region);
  key = platform::HmacSha256(key, service);
  key = platform::HmacSha256(key, "aws4_request");
  out.signature = platform::HexLower(platform::HmacSha256(key, out.stringToSign));

  // Added after signing, so Authorization itself is never among the signed headers.
  out.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.accessKey +
                                                "/" + scope + ", SignedHeaders=" + signedHeaders +
                                                ", Signature=" + out.signature);
  return out;
}

}  // namespace pelorin::s3
