// The .debs that cpack builds from this build tree (pelorin, the command line;
// pelorin-window, the window), unpacked with dpkg -x into a fresh root: their
// dependencies name the Debian package of every library the programs link,
// the command line's package pulls in no GUI toolkit, the window's depends on
// it, their files are where a desktop, man and bash look for them, and the
// programs run from there on the system's libraries against the emulator.
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

// Runs a shell script; its arguments are $1, $2, ... (no quoting needed).
ProgramResult Shell(const std::string& script, const std::vector<std::string>& args = {},
                    const std::string& shell = "/bin/sh") {
  std::vector<std::string> all = {"-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(shell, all, {}, "", 300);
}

std::vector<std::string> Words(const std::string& text, const std::string& separators) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + separators.substr(0, 1)) {
    if (separators.find(c) == std::string::npos) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// The package names of a Depends field ("a (>= 1), b | c" gives a, b, c).
std::set<std::string> DependedOn(const std::string& field) {
  std::set<std::string> names;
  for (const std::string& alternative : Words(field, ",|")) {
    const std::vector<std::string> parts = Words(alternative, " (");
    if (!parts.empty()) names.insert(parts[0]);
  }
  return names;
}

// The Debian package that holds the library a program links as `soname`.
std::string PackageOfLibrary(const std::string& program, const std::string& soname) {
  const ProgramResult owner = Shell(
      "path=$(ldd \"$1\" | awk -v so=\"$2\" '$1 == so { print $3 }'); "
      "[ -n \"$path\" ] || exit 1; "
      "dpkg -S \"$path\" 2>/dev/null || dpkg -S \"$(readlink -f \"$path\")\" 2>/dev/null || "
      "dpkg -S \"/usr$path\" 2>/dev/null || dpkg -S \"${path#/usr}\"",
      {program, soname});
  const std::string line = owner.out.substr(0, owner.out.find('\n'));
  return line.substr(0, line.find_first_of(":,"));
}

// Width and height of a PNG file, read from its header.
std::pair<int, int> PngSize(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto word = [&](std::size_t at) {
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i)
      value = value * 256 + static_cast<unsigned char>(bytes[i]);
    return value;
  };
  return {word(16), word(20)};
}

// True when a package name or library name belongs to a GUI toolkit.
bool IsGuiToolkit(const std::string& name) {
  for (const char* part : {"gtk", "gdk", "wx", "libX11", "cairo", "pango"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(PackageTest, DebianPackagesInstallAndRun) {
  TempFolder work("package");
  const ProgramResult packed =
      Shell("cpack -G DEB -B \"$1\" --config \"$2\"",
            {work.path() + "/out", std::string(PELORIN_BINARY_DIR) + "/CPackConfig.cmake"});
  ASSERT_EQ(packed.exitCode, 0) << packed.out << packed.err;
  std::map<std::string, std::string> debs;  // package name -> .deb
  for (const fs::directory_entry& entry : fs::directory_iterator(work.path() + "/out")) {
    if (entry.path().extension() != ".deb") continue;
    const std::string name = Shell("dpkg-deb -f \"$1\" Package", {entry.path().string()}).out;
    debs[Words(name, "\n").at(0)] = entry.path().string();
  }
  std::set<std::string> names;
  for (const auto& [name, deb] : debs) names.insert(name);
  const std::set<std::string> expected = PELORIN_WINDOW_BUILT
                                             ? std::set<std::string>{"pelorin", "pelorin-window"}
                                             : std::set<std::string>{"pelorin"};
  ASSERT_EQ(names, expected) << packed.out;

  const std::string root = work.path() + "/root";
  for (const auto& [name, deb] : debs) {
    ASSERT_EQ(Shell("dpkg -x \"$1\" \"$2\"", {deb, root}).exitCode, 0) << name;
  }
  const std::string pelorin = root + "/usr/bin/pelorin";
  const std::string emulator = root + "/usr/bin/pelorin-storage-emulator";
  const std::string window = root + "/usr/bin/pelorin-window";
  auto depends = [&](const std::string& package) {
    return Shell("dpkg-deb -f \"$1\" Depends", {debs.at(package)}).out;
  };
  auto contents = [&](const std::string& package) {
    return Shell("dpkg-deb -c \"$1\"", {debs.at(package)}).out;
  };

  // Every library a program links directly comes from a package its own
  // package depends on.
  std::vector<std::pair<std::string, std::string>> programs = {{pelorin, "pelorin"},
                                                               {emulator, "pelorin"}};
  if (PELORIN_WINDOW_BUILT) programs.emplace_back(window, "pelorin-window");
  for (const auto& [program, package] : programs) {
    const std::set<std::string> dependedOn = DependedOn(depends(package));
    const ProgramResult needed =
        Shell("readelf -d \"$1\" | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'", {program});
    ASSERT_EQ(needed.exitCode, 0) << program;
    const std::vector<std::string> libraries = Words(needed.out, "\n");
    EXPECT_FALSE(libraries.empty()) << program;
    for (const std::string& soname : libraries) {
      const std::string owner = PackageOfLibrary(program, soname);
      EXPECT_FALSE(owner.empty()) << soname << " of " << program << " belongs to no package";
      EXPECT_TRUE(dependedOn.count(owner))
          << soname << " comes from " << owner << ", which " << package << " does not depend on";
    }
  }

  // The command line's package brings no GUI toolkit: neither its programs
  // nor any library they load, directly or not, is one, and it depends on
  // none. It holds no desktop files.
  for (const std::string& program : {pelorin, emulator}) {
    for (const std::string& library : Words(Shell("ldd \"$1\"", {program}).out, "\n")) {
      EXPECT_FALSE(IsGuiToolkit(Words(library, " \t").at(0))) << program << " loads " << library;
    }
  }
  for (const std::string& package : DependedOn(depends("pelorin"))) {
    EXPECT_FALSE(IsGuiToolkit(package)) << "pelorin depends on " << package;
  }
  EXPECT_EQ(contents("pelorin").find("/usr/share/applications/"), std::string::npos);
  EXPECT_EQ(contents("pelorin").find("/usr/share/icons/"), std::string::npos);

  if (PELORIN_WINDOW_BUILT) {
    // The window's package: pelorin of the same version (which starts the
    // window and which the desktop entry runs) and wx.
    const std::string version =
        Words(Shell("dpkg-deb -f \"$1\" Version", {debs.at("pelorin")}).out, "\n").at(0);
    const std::string windowDepends = depends("pelorin-window");
    EXPECT_NE(windowDepends.find("pelorin (= " + version + ")"), std::string::npos)
        << windowDepends;
    bool wx = false;
    for (const std::string& package : DependedOn(windowDepends)) {
      if (package.find("libwxgtk") == 0) wx = true;
    }
    EXPECT_TRUE(wx) << windowDepends;
    EXPECT_NE(contents("pelorin-window").find("./usr/share/applications/pelorin.desktop"),
              std::string::npos);
    const ProgramResult exec = Shell("sed -n 's/^Exec=\\([^ ]*\\).*/\\1/p' \"$1\"",
                                     {root + "/usr/share/applications/pelorin.desktop"});
    EXPECT_TRUE(fs::exists(root + "/usr/bin/" + Words(exec.out, "\n").at(0))) << exec.out;
  }

  // The installed program is this build's, and its manual page renders
  // without warnings.
  EXPECT_EQ(RunProgram(pelorin, {"--version"}, {}).out,
            RunProgram(PELORIN_PROGRAM_PATH, {"--version"}, {}).out);
  const ProgramResult manual =
      Shell("MANWIDTH=80 man --warnings -l \"$1\"", {root + "/usr/share/man/man1/pelorin.1.gz"});
  EXPECT_EQ(manual.exitCode, 0);
  EXPECT_EQ(manual.err, "");
  EXPECT_NE(manual.out.find("config check"), std::string::npos);

  // Bash completes commands and their words from the installed script.
  const ProgramResult completion = Shell(
      "[ -f /usr/share/bash-completion/bash_completion ] || exit 3; "
      ". /usr/share/bash-completion/bash_completion; . \"$1\"; "
      "for line in 'pelorin rel' 'pelorin --bucket b con' 'pelorin config ch'; do "
      "  COMP_LINE=$line; COMP_POINT=${#line}; set -f; COMP_WORDS=($line); set +f; "
      "  COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _pelorin; echo \"${COMPREPLY[*]}\"; "
      "done",
      {root + "/usr/share/bash-completion/completions/pelorin"}, "/bin/bash");
  EXPECT_EQ(completion.out, "relink\nconfig\ncheck\n") << completion.err;

  if (PELORIN_WINDOW_BUILT) {
    const ProgramResult valid =
        Shell("desktop-file-validate \"$1\"", {root + "/usr/share/applications/pelorin.desktop"});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");
    const std::string icons = root + "/usr/share/icons/hicolor/";
    EXPECT_TRUE(fs::exists(icons + "scalable/apps/pelorin.svg"));
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
      const std::string name = std::to_string(size) + "x" + std::to_string(size);
      EXPECT_EQ(PngSize(icons + name + "/apps/pelorin.png"), std::make_pair(size, size)) << name;
    }
  }

  // The installed program against the emulator: the account check with the
  // right and a wrong secret key, then a relink.
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  std::map<std::string, std::string> env = ProgramAccountEnvironment(servers);
  env.insert({
      {"PELORIN_PICTURE_DIR", work.path() + "/png"},
      {"XDG_CONFIG_HOME", work.path() + "/config"},
      {"XDG_CACHE_HOME", work.path() + "/cache"},
      {"XDG_DATA_HOME", work.path() + "/data"},
  });
  const ProgramResult good = RunProgram(pelorin, {"config", "check"}, env);
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_NE(good.out.find("An upload would work."), std::string::npos) << good.out;
  std::map<std::string, std::string> wrongSecret = env;
  wrongSecret["PELORIN_SECRET_KEY"] = "not-the-secret";
  const ProgramResult refused = RunProgram(pelorin, {"config", "check"}, wrongSecret);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("refused the secret key"), std::string::npos) << refused.err;
  // The installed catalogue is found beside the installed program.
  wrongSecret.insert({{"LANGUAGE", "zh_CN"}, {"LC_ALL", "C.UTF-8"}});
  const ProgramResult refusedZh = RunProgram(pelorin, {"config", "check"}, wrongSecret);
  EXPECT_NE(refusedZh.err.find("存储服务拒绝了私密密钥或访问密钥"), std::string::npos)
      << refusedZh.err;

  const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + "installed";
  ASSERT_TRUE(AddPicture(servers, "installed.png", picture));
  const ProgramResult relinked =
      RunProgram(pelorin, {"relink"}, env, "![](" + servers.PictureBase() + "/installed.png)\n");
  EXPECT_EQ(relinked.exitCode, 0) << relinked.err;
  EXPECT_NE(PublicAddressLength(std::string_view(relinked.out).substr(4), servers.DownloadDomain()),
            0u)
      << relinked.out;
}

}  // namespace
}  // namespace pelorin::test
