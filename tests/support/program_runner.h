// Child processes for tests: running the pelorin program to its end
// (RunProgram), and the pieces for tests that start children of their own
// (the merged environment and the argv/envp arrays posix_spawn takes).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::test {

struct ProgramResult {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with args, the test's environment with `env` laid over it
// (an empty value removes the variable; messages English as in
// MergedEnvironment), standard input from stdinText.
// Waits at most timeoutSeconds, then kills it (exitCode -1).
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& stdinText = "", int timeoutSeconds = 120);

// The environment for a child: this process's environment with `overrides`
// laid over it (an empty value removes the variable), as "NAME=value"
// entries sorted by name. Unless `overrides` names LANGUAGE, LC_ALL or
// LC_MESSAGES, the child's messages are English whatever this process's
// language is (its other locale categories are kept), and the proxy
// variables (http_proxy, https_proxy, all_proxy, no_proxy in either case,
// PELORIN_PROXY) reach it only from overrides.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& overrides);

// Owns a list of strings and the null-terminated char* array over them, as
// posix_spawn and exec take for argv and envp. Not copyable or movable: the
// array points into the strings.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> strings);
  CStringArray(const CStringArray&) = delete;
  CStringArray& operator=(const CStringArray&) = delete;
  // Valid while this object lives; the last element is nullptr.
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Length of the public address of a run at the start of text: "http://" +
// domain + "/" + 14 digits, optionally "_" and digits, then the extension
// of a picture kind (".png", ".jpg", ".svg", ...); 0 when
// text does not start with one.
size_t PublicAddressLength(std::string_view text, const std::string& domain);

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

// Whole contents of a file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace pelorin::test
