// The command line's storage commands:
//
//   pelorin upload FILE [--key KEY] [--form]
//       Stores FILE (the backend's usual way, for the block service a block
//       upload; --form: in one request) under KEY (default: the file's name)
//       and prints its public address (for the block service
//       "http://DOMAIN/KEY").
//   pelorin delete KEY
//       Removes KEY from the bucket.
//   pelorin list [--prefix P] [--marker M] [--limit N] [--delimiter D]
//       Prints one key a line (then the common prefixes, when a delimiter was
//       given). Without --limit it follows the markers to the end; with it,
//       one page, and the next marker (if any) on stderr.
//
// Each takes --help. Arguments and output are UTF-8.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "session/config.h"
#include "session/stores.h"

namespace pelorin {

// Exit statuses of the storage commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // the service refused, or no reply
inline constexpr int kExitUsage = 2;    // usage or configuration error

// Runs one storage command. args[0] is "upload", "delete" or "list"; the rest
// are its arguments (configuration options already taken out). Writes results
// to out and messages (the service's error, usage) to err. Returns kExitOk,
// kExitRefused or kExitUsage. The store is config's, made by makeStore.
int RunStorageCommand(const std::vector<std::string>& args, const Config& config, std::ostream& out,
                      std::ostream& err, const StoreMaker& makeStore = MakeObjectStore);

// The usage text of the three commands, for the program's help.
std::string StorageCommandsHelp();

}  // namespace pelorin
