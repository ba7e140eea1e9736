#include "util/mo_catalogue.h"

#include <string>

namespace pelorin {
namespace {

constexpr std::uint32_t kMagic = 0x950412de;
constexpr std::uint32_t kSwappedMagic = 0xde120495;
// magic, revision, count, originals' table, translations' table.
constexpr std::size_t kHeaderSize = 5 * 4;

std::uint32_t Swap(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace

MoCatalogue::MoCatalogue(std::string_view bytes) : bytes_(bytes) {
  if (bytes_.size() < kHeaderSize) return;
  const std::uint32_t magic = Word(0);
  if (magic != kMagic && magic != kSwappedMagic) return;
  swapped_ = magic == kSwappedMagic;
  const std::uint32_t count = Word(8);
  originals_ = Word(12);
  translations_ = Word(16);
  // Both tables (a length and an offset per string) inside the bytes.
  const auto fits = [&](std::uint32_t table) {
    return table <= bytes_.size() && (bytes_.size() - table) / 8 >= count;
  };
  if (fits(originals_) && fits(translations_)) count_ = count;
}

std::uint32_t MoCatalogue::Word(std::size_t offset) const {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(bytes_[offset + static_cast<std::size_t>(i)]);
  }
  // The bytes were read as little-endian; a catalogue of the other order
  // says so through its magic number.
  return swapped_ ? Swap(v) : v;
}

std::optional<std::string_view> MoCatalogue::StringAt(std::uint32_t table,
                                                      std::uint32_t idx) const {
  const std::size_t entry = table + static_cast<std::size_t>(idx) * 8;
  const std::uint32_t length = Word(entry);
  const std::uint32_t offset = Word(entry + 4);
  if (offset > bytes_.size() || bytes_.size() - offset < length) return std::nullopt;
  return bytes_.substr(offset, length);
}

std::optional<std::string_view> MoCatalogue::Lookup(std::string_view key) const {
  // msgfmt sorts the originals by their bytes.
  std::uint32_t low = 0;
  std::uint32_t high = count_;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    const std::optional<std::string_view> original = StringAt(originals_, middle);
    if (!original) return std::nullopt;
    const int order = original->compare(key);
    if (order == 0) {
      std::optional<std::string_view> translation = StringAt(translations_, middle);
      if (translation && translation->empty()) return std::nullopt;
      return translation;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> MoCatalogue::Find(std::string_view message) const {
  // The empty message is the catalogue's header, no translation.
  if (message.empty()) return std::nullopt;
  return Lookup(message);
}

std::optional<std::string_view> MoCatalogue::FindPlural(std::string_view singular,
                                                        std::string_view plural,
                                                        unsigned long count) const {
  std::string key(singular);
  key += '\0';
  key += plural;
  const std::optional<std::string_view> forms = Lookup(key);
  if (!forms) return std::nullopt;
  // The forms follow one another, each ended by a zero byte but the last.
  const std::size_t end = forms->find('\0');
  if (end == std::string_view::npos || count == 1) return forms->substr(0, end);
  return forms->substr(end + 1, forms->find('\0', end + 1) - end - 1);
}

}  // namespace pelorin
