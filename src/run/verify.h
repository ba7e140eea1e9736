// Verification of picture addresses: is every picture an article links
// still there, still a picture, and still the bytes that were moved?
//
// Each address is asked on the transfer engine, so the checks keep a run's
// limits per host, its pace and its retries (and a ranged GET first when
// the pictures themselves are wanted, VerifyOptions::keepBodyBytes):
//   - a HEAD first; a host that refuses HEAD (400, 403, 405, 406, 501) gets
//     a GET of the first kSniffBytes instead (Range);
//   - a 2xx whose Content-Type is no image/* type is looked at too (the
//     same ranged GET): its first bytes decide whether it is a picture;
//   - an address the journal recorded is compared with the recorded size
//     (Content-Length, or the total of Content-Range); when the server does
//     not tell the size, or with `deep`, the whole body is fetched and its
//     size and content hash compared.
// Redirects are followed as a download follows them.
//
// Texts are GB18030 bytes; addresses are as the articles' links give them
// (FoundLink::address).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run/transfer_engine.h"

namespace pelorin {

// How many first bytes a ranged GET asks for: enough for every picture
// kind's signature, an SVG's prologue included.
inline constexpr std::int64_t kSniffBytes = 16384;

// What the journal holds for an address (as the source of a picture moved,
// or as the public address of a copy).
struct RecordedPicture {
  std::string hash;  // ContentHash of the bytes moved
  std::int64_t size = 0;
};

// One address to check.
struct VerifyTarget {
  std::string address;
  std::optional<RecordedPicture> recorded;
};

// What a check found.
struct VerifyOutcome {
  enum class State {
    kAlive,       // answered with a picture (the recorded one, when known)
    kDead,        // no answer (detail), or a status other than 2xx (status)
    kChanged,     // a picture, but not the size or bytes recorded (detail)
    kNotPicture,  // answered 2xx with something that is no picture
  };
  State state = State::kDead;
  // The status of the last answer (0: none came).
  int status = 0;
  // Dead without an answer: the transport's error text. Changed: what
  // differs, in English ("size 120, recorded 118").
  std::string detail;
  // The size the server told or sent; -1 when it told none.
  std::int64_t size = -1;
  // The Content-Type of the last answer, as sent.
  std::string contentType;
  // Requests sent, retries included.
  int attempts = 0;
  // The picture's bytes, when VerifyOptions::keepBodyBytes asked for them
  // and the picture came whole within that size; empty otherwise.
  std::string body;
};

// "alive", "dead", "changed" or "not-picture".
const char* VerifyStateName(VerifyOutcome::State state);

struct VerifyOptions {
  // Fetch whole every address the journal recorded and compare its hash.
  bool deep = false;
  // Each request's limit, redirects included.
  std::chrono::milliseconds timeout{30000};
  // When above 0: each address is asked with a GET of its first
  // keepBodyBytes bytes (at least kSniffBytes) instead of a HEAD, and a
  // picture no larger comes back in its outcome (for pictures to show).
  std::int64_t keepBodyBytes = 0;
};

// Checks addresses on engine (which must outlive the call and have no store
// needs: nothing is uploaded). checked, when given, hears of each outcome as
// it comes: the index of its target and the outcome. Returns one outcome per
// target, in order; nullopt when the engine was stopped (the user quit)
// before all were checked.
std::optional<std::vector<VerifyOutcome>> VerifyAddresses(
    TransferEngine& engine, const std::vector<VerifyTarget>& targets, const VerifyOptions& options,
    const std::function<void(std::size_t index, const VerifyOutcome& outcome)>& checked = {});

}  // namespace pelorin
