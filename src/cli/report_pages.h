// The pages that "--report FILE.html" writes, for a person to look at: one
// self-contained HTML file each (styles inline, pictures as data: addresses,
// a content security policy that lets it load nothing from anywhere).
//
// verify's page: first the addresses that are not alive, dead ones first,
// each with where it is linked; then every article with its pictures as
// thumbnails and the state of each.
//
// The run's page (relink --in-place): first the links the run kept and the
// articles it skipped, with why; then every article with each of its links,
// old address and new, and what became of it. It shows no pictures: the run
// keeps none, and loading the new copies would reach outside the page.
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

// One link of an article, for the run's page (texts UTF-8).
struct RunPageLink {
  std::string oldAddress;
  std::string newAddress;  // empty unless it was relinked
  // What became of it: a short class for its look ("moved", "reused",
  // "kept", "hosted", "left") and the same in the user's words, with the
  // reason of a kept link.
  std::string stateClass;
  std::string stateText;
};

// One article, for the run's page.
struct RunPageArticle {
  std::string path;       // as the file system has it
  std::string stateText;  // "changed", "unchanged", ... in the user's words (UTF-8)
  std::string reason;     // why it was skipped (UTF-8); empty when it was not
  std::vector<RunPageLink> links;
};

// The run's page; title names the run ("Articles relinked", or a dry run's
// words) and summary is the line of counts under it (both UTF-8).
std::string RunPage(const std::vector<RunPageArticle>& articles, const std::string& title,
                    const std::string& summary);

}  // namespace pelorin
