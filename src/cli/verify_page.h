// The page "pelorin verify --report FILE.html" writes: one self-contained
// HTML file (styles inline, pictures as data: addresses, a content security
// policy that lets it load nothing from anywhere) for a person to look at.
// First the addresses that are not alive, dead ones first, each with where
// it is linked; then every article with its pictures as thumbnails and the
// state of each.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "run/verify.h"

namespace pelorin {

// One address checked, for the page.
struct PageAddress {
  std::string address;  // UTF-8
  VerifyOutcome::State state = VerifyOutcome::State::kAlive;
  // The state in the user's words ("dead (HTTP 404)"), UTF-8.
  std::string stateText;
  // The picture's bytes (empty: none to show).
  std::string picture;
  // Where it is linked: article index and line.
  std::vector<std::pair<std::size_t, int>> occurrences;
};

// One article, for the page.
struct PageArticle {
  std::string path;    // as the file system has it
  std::string reason;  // why it was skipped (UTF-8); empty when it was read
  // Its links in order: index into the addresses and line; an address not
  // checked (not chosen) has index npos.
  std::vector<std::pair<std::size_t, int>> links;
};

// The page; summary is the line of counts shown at its top (UTF-8).
std::string VerifyPage(const std::vector<PageAddress>& addresses,
                       const std::vector<PageArticle>& articles, const std::string& summary);

}  // namespace pelorin
