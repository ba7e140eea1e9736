/*
 * Replaces an output file in one step. Open checks the target and creates a private temporary file
 * beside it. Commit writes the bytes, gives the temporary the mode and owner of the target or of a
 * model, then renames it over the target. A FIFO or device is opened through its own name and
 * written directly, with no temporary. TakeAttributesOf chooses the model before Commit, the
 * destructor removes a temporary that was never committed, and IsTemporaryName and IsLeftTemporary
 * recognise such temporaries when left behind.
 */
#include "session/output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/paths.h"
#include "session/messages.h"

namespace pelorin {
namespace {

using platform::FileStatus;

// Temporaries are named "." + output name + this mark + six random characters, so IsTemporaryName
// can recognise them by the end of the name.
constexpr std::string_view kTemporaryMark = ".pelorin-tmp-";
constexpr std::size_t kRandomPart = 6;  // mkstemp's XXXXXX

}  // namespace

// temp_ is still set only when Commit did not rename the temporary, so a successful output is
// never deleted here.
OutputFile::~OutputFile() {
  fd_.Close();
  if (!temp_.empty()) platform::RemoveFile(temp_);
}

bool OutputFile::Open(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  path_ = path;
  target_ = platform::StatusOf(path);
  if (target_.kind == FileStatus::Kind::kFolder) {
    error = Tr("is a folder");
    return false;
  }
  if (target_.kind == FileStatus::Kind::kFifo || target_.kind == FileStatus::Kind::kDevice) {
    // Through the name given: /dev/stdout and its like lead to the right
    // place only as the system follows them.
    int why = 0;
    writeThrough_ = platform::OpenToWriteThrough(path, why);
    if (!writeThrough_.valid()) {
      error = std::strerror(why);
      return false;
    }
    return true;
  }
  if (target_.kind != FileStatus::Kind::kRegular && target_.kind != FileStatus::Kind::kMissing) {
    error = Tr("it is not a file that can be written");
    return false;
  }
  // A symbolic link keeps pointing where it did: its target is replaced.
  std::error_code ec;
  // path_ becomes the link's resolved target, so the temporary is made in the target's folder and
  // the rename replaces the target; if resolving fails, the link itself gets replaced.
  if (platform::StatusOf(path, platform::Links::kDoNotFollow).kind == FileStatus::Kind::kLink) {
    const fs::path resolved = fs::weakly_canonical(PathFromUtf8(path), ec);
    if (!ec) path_ = Utf8FromPath(resolved);
  }
  if (target_.kind == FileStatus::Kind::kRegular &&
      ((target_.mode & 0222) == 0 || !platform::MayWrite(path_))) {
    error = Tr("it is read-only");
    return false;
  }
  const fs::path parent = PathFromUtf8(path_).parent_path();
  // A bare name has no parent: "out.md" gives "./.out.md.pelorin-tmp-XXXXXX".
  const std::string folder = parent.empty() ? "." : Utf8FromPath(parent);
  std::string pattern = folder + "/." + Utf8FromPath(PathFromUtf8(path_).filename()) +
                        std::string(kTemporaryMark) + std::string(kRandomPart, 'X');
  int why = 0;
  fd_ = platform::MakeTemporaryFile(pattern, why);
  if (!fd_.valid()) {
    error = std::strerror(why);
    return false;
  }
  // temp_ holds the name as MakeTemporaryFile left it, which is the name Commit renames and the
  // destructor removes.
  temp_ = pattern;
  return true;
}

void OutputFile::TakeAttributesOf(const std::string& model) {
  model_ = platform::StatusOf(model);
  // Only a regular file can be a model; otherwise Commit copies the output's own status as it
  // stands at commit time.
  haveModel_ = model_.kind == FileStatus::Kind::kRegular;
}

bool OutputFile::Commit(const std::string& bytes, std::string& error) {
  if (writeThrough_.valid()) {
    int why = platform::WriteAll(writeThrough_.get(), bytes);
    const int closing = writeThrough_.Close();
    if (why == 0) why = closing;
    if (why != 0) error = std::strerror(why);
    return why == 0;
  }
  if (!fd_.valid()) {
    error = std::strerror(EBADF);
    return false;
  }
  // An existing output keeps its permissions and owner; a new one gets the
  // usual permissions (mkstemp makes the file private).
  const FileStatus now = platform::StatusOf(path_);
  const FileStatus& like = haveModel_ ? model_ : now;
  const bool existing = like.kind == FileStatus::Kind::kRegular;
  int why = platform::WriteAll(fd_.get(), bytes);
  if (why == 0) {
    // A new output gets owner and group -1, passed to FinishFile in place of an existing file's
    // owner.
    why = platform::FinishFile(fd_.get(), existing ? like.mode : platform::NewFileMode(),
                               existing ? like.owner : -1, existing ? like.group : -1);
  }
  // An error on closing fails the commit too, so a write that only shows up at close never
  // replaces the output.
  if (why == 0) why = fd_.Close();
  if (why != 0) {
    error = std::strerror(why);
    return false;
  }
  // Through the library, which replaces an existing output on every system
  // (the C library's rename does not on Windows); paths are UTF-8.
  std::error_code ec;
  std::filesystem::rename(PathFromUtf8(temp_), PathFromUtf8(path_), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  // Clearing temp_ stops the destructor from removing the file now at path_.
  temp_.clear();
  return true;
}

bool OutputFile::IsTemporaryName(std::string_view name) {
  // The shortest accepted name is "." plus one character, the 13-character mark and six
  // characters: 2 + 13 + 6 = 21.
  if (name.size() < 2 + kTemporaryMark.size() + kRandomPart || name[0] != '.') return false;
  const std::size_t mark = name.size() - kRandomPart - kTemporaryMark.size();
  return name.substr(mark, kTemporaryMark.size()) == kTemporaryMark;
}

bool OutputFile::IsLeftTemporary(const std::string& path) {
  const std::string name = Utf8FromPath(PathFromUtf8(path).filename());
  // The name must match, the entry must be a regular file itself rather than a link, and
  // platform::LockHeld must report no lock on it.
  return IsTemporaryName(name) &&
         platform::StatusOf(path, platform::Links::kDoNotFollow).kind ==
             FileStatus::Kind::kRegular &&
         !platform::LockHeld(path);
}

}  // namespace pelorin
