#include "article/article_links.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "article/data_address.h"
#include "base/paths.h"
#include "base/strings.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// Valid "%XX" escapes decoded; anything else, a "%" without two hex digits
// included, as written.
std::string DecodeEscapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // For example, "%41" becomes "A".
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
        HexDigitValue(s[i + 2]) >= 0) {
      const int byte = HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]);
      // A decoded zero byte is dropped, so "%00" vanishes from the path.
      if (byte != 0) out += static_cast<char>(byte);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The length of a URL scheme and its ":" at the start of s; 0 for none.
std::size_t SchemeLength(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  std::size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  // "file:" gives 5; a drive path such as "C:/a.png" also gives 2, so it counts as a scheme and is
  // rejected.
  return i < s.size() && s[i] == ':' ? i + 1 : 0;
}

bool Inside(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    // The added "/" keeps folder "/pics" from admitting "/pictures/a.png".
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The address of the file at path (UTF-8) when it lies in an allowed
// folder: its real path when it exists, else its normalised path.
std::string AddressIfAllowed(const fs::path& path, const LocalPictureRules& rules) {
  std::error_code ec;
  // canonical follows links and fails for a missing file; the fallback still collapses ".."
  // segments before the check.
  const fs::path real = fs::canonical(path, ec);
  const std::string shown = Utf8FromPath(ec ? path.lexically_normal() : real);
  if (!Inside(shown, rules.allowed)) return "";
  return "file://" + Utf8ToText(shown);
}

// The path (UTF-8) that a Markdown or HTML destination names, or empty.
// absolute: it came from "file://" and is no site path.
std::string PathOfDestination(std::string_view destination, bool& absolute) {
  absolute = false;
  std::string d = TextToUtf8(destination);
  // Network forms "//host/..." and "\\host\..." name no local file.
  if (d.rfind("//", 0) == 0 || d.rfind("\\\\", 0) == 0) return "";
  if (const std::size_t scheme = SchemeLength(d); scheme != 0) {
    if (!EqualsNoCase(std::string_view(d).substr(0, scheme), "file:")) return "";
    std::string_view rest = std::string_view(d).substr(scheme);
    if (rest.rfind("///", 0) == 0) {
      rest.remove_prefix(2);
    } else if (StartsWithNoCase(rest, "//localhost/")) {
      rest.remove_prefix(11);
    } else {
      return "";
    }
    d = std::string(rest);
    absolute = true;
  }
  // Query and fragment are cut before unescaping, so an escaped "%23" stays part of the name.
  d = d.substr(0, d.find_first_of("?#"));
  d = DecodeEscapes(d);
  // Backslashes are replaced after decoding, so "%5C" becomes "/" as well.
  std::replace(d.begin(), d.end(), '\\', '/');
  return d;
}

// Lists the files under rules.allowed once.
void RulesFiles(const LocalPictureRules& rules) {
  // listed is set before the walk, so even a walk that finds nothing runs only once per shared
  // list.
  if (!rules.files || rules.files->listed) return;
  rules.files->listed = true;
  for (const std::string& folder : rules.allowed) {
    std::error_code ec;
    fs::recursive_directory_iterator it(PathFromUtf8(folder),
                                        fs::directory_options::skip_permission_denied, ec);
    // An error ends the walk of that folder without a report.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Names beginning with "." are skipped, and hidden folders are not entered.
      if (Utf8FromPath(it->path().filename()).rfind('.', 0) == 0) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec)) rules.files->paths.push_back(Utf8FromPath(it->path()));
    }
  }
}

}  // namespace

LocalPictureRules LocalRulesFor(const std::string& articlePath, const std::string& root,
                                const std::vector<std::string>& allowed) {
  // A path that cannot be made real yields the empty text, which leaves missing folders out.
  const auto real = [](const fs::path& path) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return ec ? std::string() : Utf8FromPath(resolved);
  };
  LocalPictureRules rules;
  fs::path folder = PathFromUtf8(articlePath).parent_path();
  // An article path with no folder part resolves against the current folder.
  if (folder.empty()) folder = ".";
  rules.articleFolder = real(folder);
  if (!root.empty()) rules.root = real(PathFromUtf8(root));
  for (const std::string& each : allowed) {
    if (std::string r = real(PathFromUtf8(each)); !r.empty()) rules.allowed.push_back(std::move(r));
  }
  if (!rules.articleFolder.empty()) rules.allowed.push_back(rules.articleFolder);
  if (!rules.root.empty()) rules.allowed.push_back(rules.root);
  return rules;
}

bool IsLocalAddress(std::string_view address) {
  return address.rfind("file://", 0) == 0;
}

std::string LocalPath(std::string_view address) {
  return TextToUtf8(address.substr(std::min<std::size_t>(7, address.size())));
}

std::string LocalPictureAddress(const PictureReference& reference, const LocalPictureRules& rules) {
  if (reference.form == PictureReference::Form::kEmbed) {
    const std::string name = TextToUtf8(reference.destination);
    // An embed name that is absolute or has a scheme is no local picture.
    if (name.empty() || name[0] == '/' || SchemeLength(name) != 0) return "";
    // The first existing regular file wins, and it still passes AddressIfAllowed, so a name
    // climbing out with ".." yields "".
    std::vector<std::string> folders = {rules.articleFolder};
    folders.insert(folders.end(), rules.allowed.begin(), rules.allowed.end());
    for (const std::string& folder : folders) {
      if (folder.empty()) continue;
      const fs::path candidate = PathFromUtf8(folder) / PathFromUtf8(name);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return AddressIfAllowed(candidate, rules);
    }
    // Vaults keep attachments in folders of their own and embed them by
    // name: the file of that name (and trailing folders) with the shortest
    // path under the allowed folders.
    RulesFiles(rules);
    // The leading "/" keeps "a.png" from matching "ba.png"; a name such as "x/a.png" matches its
    // trailing folders.
    const std::string tail = "/" + name;
    std::string best;
    const std::vector<std::string> none;
    for (const std::string& file : rules.files ? rules.files->paths : none) {
      if (file.size() < tail.size() ||
          file.compare(file.size() - tail.size(), tail.size(), tail) != 0) {
        continue;
      }
      // The tie on length is broken by byte order, so the choice does not depend on listing order.
      if (best.empty() || file.size() < best.size() ||
          (file.size() == best.size() && file < best)) {
        best = file;
      }
    }
    return best.empty() ? "" : AddressIfAllowed(PathFromUtf8(best), rules);
  }
  bool absolute = false;
  const std::string path = PathOfDestination(reference.destination, absolute);
  if (path.empty()) return "";
  fs::path full;
  if (absolute) {
    full = PathFromUtf8(path);
  } else if (path[0] == '/') {
    // Without a root, site paths beginning with "/" are left alone.
    if (rules.root.empty()) return "";
    full = PathFromUtf8(rules.root + path);
  } else {
    full = PathFromUtf8(rules.articleFolder) / PathFromUtf8(path);
  }
  return AddressIfAllowed(full, rules);
}

std::vector<FoundLink> ArticleLinks(std::string_view text, const LinkReading& reading) {
  std::vector<FoundLink> links = CollectLinks(text, reading.scope);
  // Without local or data: pictures, the web links are the whole answer.
  if (!reading.local && !reading.dataUris) return links;
  std::vector<FoundLink> pictures;
  // The data: pictures' bytes, where no web link of the article starts.
  std::vector<ByteRange> inside;
  for (const PictureReference& r : FindPictureReferences(text, reading.kind)) {
    FoundLink link;
    link.offset = r.offset;
    // A data: destination takes precedence over local resolution; embeds are never data: pictures.
    if (reading.dataUris && r.form != PictureReference::Form::kEmbed &&
        IsDataAddress(r.destination)) {
      link.written = DataPictureName(r.destination);
      link.address = link.written;
      link.data = r.destination;
      // The range runs from the reference's offset to its end, end excluded.
      inside.push_back({r.offset, r.offset + r.length});
    } else if (reading.local) {
      link.address = LocalPictureAddress(r, reading.rules);
      // References that name no allowed file are no links.
      if (link.address.empty()) continue;
      link.written = link.address;
    } else {
      continue;
    }
    pictures.push_back(std::move(link));
  }
  if (!inside.empty()) {
    // Both lists are in order of offsets: one walk drops what lies inside.
    std::size_t k = 0;
    std::erase_if(links, [&](const FoundLink& link) {
      while (k < inside.size() && inside[k].end <= link.offset) ++k;
      return k < inside.size() && inside[k].begin <= link.offset;
    });
  }
  std::vector<FoundLink> all;
  all.reserve(links.size() + pictures.size());
  // std::merge is stable: at equal offsets, the web link comes before the picture.
  std::merge(std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()),
             std::make_move_iterator(pictures.begin()), std::make_move_iterator(pictures.end()),
             std::back_inserter(all),
             [](const FoundLink& a, const FoundLink& b) { return a.offset < b.offset; });
  return all;
}

namespace {

// text with each data: picture whose name is the first text of a pair
// replaced by the pair's second text.
std::string RewriteDataPictures(std::string_view text, const LinkReading& reading,
                                const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The keys view into pairs, which outlive the map; emplace keeps the first pair for a repeated
  // old text.
  std::unordered_map<std::string_view, const std::string*> newByName;
  for (const auto& [oldText, newText] : pairs) {
    // Names from DataPictureName begin with "data:", so this admits exactly the data: picture
    // pairs.
    if (IsDataAddress(oldText)) newByName.emplace(oldText, &newText);
  }
  if (newByName.empty()) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  for (const PictureReference& r : FindPictureReferences(text, reading.kind)) {
    if (r.form == PictureReference::Form::kEmbed || !IsDataAddress(r.destination)) continue;
    const auto found = newByName.find(DataPictureName(r.destination));
    if (found == newByName.end()) continue;
    // The text between the previous replacement and this reference is copied as it is; the
    // references come in order of offset.
    out.append(text, copied, r.offset - copied);
    out += *found->second;
    copied = r.offset + r.length;
  }
  out.append(text, copied);
  return out;
}

}  // namespace

std::string RewriteArticle(std::string_view text, const LinkReading& reading,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The data: pictures first, at the offsets ArticleLinks found them: a web
  // link rewritten inside one (an SVG's own address) would change its name.
  const std::string withData =
      reading.dataUris ? RewriteDataPictures(text, reading, pairs) : std::string();
  const std::string_view source = reading.dataUris ? std::string_view(withData) : text;
  // Web links are rewritten in the text that already has its data: pictures replaced.
  std::string web = RewriteLinks(source, pairs, reading.scope);
  if (!reading.local) return web;
  std::unordered_map<std::string_view, const std::string*> newByAddress;
  for (const auto& [oldText, newText] : pairs) {
    if (IsLocalAddress(oldText)) newByAddress.emplace(oldText, &newText);
  }
  if (newByAddress.empty()) return web;
  std::string out;
  std::size_t copied = 0;
  // References are found again in the rewritten text, so their offsets index web and not text.
  for (const PictureReference& r : FindPictureReferences(web, reading.kind)) {
    const auto found = newByAddress.find(LocalPictureAddress(r, reading.rules));
    if (found == newByAddress.end()) continue;
    out.append(web, copied, r.offset - copied);
    // Only an embed needs its own syntax; other forms get the new address as their destination.
    out += r.form == PictureReference::Form::kEmbed ? EmbedReplacement(r, *found->second)
                                                    : *found->second;
    copied = r.offset + r.length;
  }
  out.append(web, copied);
  return out;
}

}  // namespace pelorin
