// Which pictures a run moves (or a check asks about), by the host of their
// address: --only-hosts and --skip-hosts of the command line.
//
// A pattern is a host name with the wildcards * and ? ("old-cdn.example.com",
// "*.example.com"), compared ignoring ASCII case with the address's host
// (without its port) or, when the pattern holds a colon, with "host:port"
// (the port the scheme implies when none is written). A pattern written as
// an address ("https://old-cdn.example.com/img/") stands for its host.
// "*.example.com" does not take example.com itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

class HostChoice {
 public:
  // Every host.
  HostChoice() = default;
  // Only the hosts matching one of only (every host when only is empty),
  // less those matching one of skip.
  HostChoice(std::vector<std::string> only, std::vector<std::string> skip);

  // Whether address (http or https) is chosen. An address of another
  // scheme is chosen only when no --only-hosts pattern is given.
  bool Chooses(std::string_view address) const;

  bool choosesAll() const { return only_.empty() && skip_.empty(); }

  // The patterns of a command-line value: the comma-separated patterns in
  // it, blanks trimmed, the empty ones dropped.
  static std::vector<std::string> SplitPatterns(std::string_view value);

 private:
  std::vector<std::string> only_;
  std::vector<std::string> skip_;
};

}  // namespace pelorin
