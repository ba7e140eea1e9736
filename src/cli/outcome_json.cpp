/*
 * Turns link outcomes into one-line JSON objects for the relink report, with two string quoters:
 * one for GB18030 text, converted to UTF-8 first, and one for raw bytes that are mostly UTF-8.
 * OutcomeJson builds each object field by field with JsonQuoted, adding a field only for the
 * states it belongs to.
 */
#include "cli/outcome_json.h"

#include "base/utf8.h"
#include "session/wording.h"
#include "util/codepage.h"

namespace pelorin {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string JsonQuotedBytes(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = DecodeUtf8(bytes, i, &cp, false);
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (n == 1 && byte >= 0x80) {
      out += "\\udc";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if (n == 1 && (byte == '"' || byte == '\\')) {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (n == 1 && (byte < 0x20 || byte == 0x7F)) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      // A valid multibyte character is copied whole, so its bytes are never escaped one by one.
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  // After conversion every byte of a multibyte character is 0x80 or above, so only ASCII quotes,
  // backslashes and controls are escaped here.
  for (const char c : TextToUtf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

const char* StateName(LinkOutcome::State state) {
  switch (state) {
    case LinkOutcome::State::kRelinked:
      return "relinked";
    case LinkOutcome::State::kKept:
      return "kept";
    case LinkOutcome::State::kAlreadyHosted:
      return "already-hosted";
    case LinkOutcome::State::kSkipped:
      return "skipped";
    case LinkOutcome::State::kNotRun:
      break;
  }
  // kNotRun, and any value not named in the switch, come out as "not-run".
  return "not-run";
}

}  // namespace

std::string OutcomeJson(const LinkOutcome& outcome) {
  std::string line = "{\"link\":" + JsonQuoted(outcome.oldAddress) + ",\"state\":\"" +
                     StateName(outcome.state) + "\"";
  if (outcome.state == LinkOutcome::State::kRelinked) {
    line += ",\"address\":" + JsonQuoted(outcome.newAddress);
    if (outcome.reused == LinkOutcome::Reuse::kAddress) line += ",\"reused\":\"address\"";
    if (outcome.reused == LinkOutcome::Reuse::kContent) line += ",\"reused\":\"content\"";
  }
  if (!outcome.referer.empty()) line += ",\"referer\":" + JsonQuoted(outcome.referer);
  if (outcome.refererFallback) line += ",\"referer_after_403\":true";
  if (outcome.state == LinkOutcome::State::kKept) {
    line += ",\"reason\":" + JsonQuoted(KeptReasonText(outcome, Wording::kEnglish));
  }
  // Attempts go out only for the two states that transfer, and only when the count is above zero.
  if (outcome.attempts > 0 && (outcome.state == LinkOutcome::State::kRelinked ||
                               outcome.state == LinkOutcome::State::kKept)) {
    line += ",\"attempts\":" + std::to_string(outcome.attempts);
  }
  return line + "}";
}

}  // namespace pelorin
