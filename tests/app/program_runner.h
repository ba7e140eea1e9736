// Runs the pelorin program as a child process for end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace pelorin::test {

struct ProgramResult {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with args, the test's environment with `env` laid over it
// (an empty value removes the variable), standard input from stdinText.
// Waits at most timeoutSeconds, then kills it (exitCode -1).
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& stdinText = "", int timeoutSeconds = 120);

// A fresh folder under the system's temporary folder, removed by the
// destructor.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace pelorin::test
