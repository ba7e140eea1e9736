// A compiled message catalogue, in the binary form msgfmt writes (".mo"),
// read in place from its bytes: for a program that carries its catalogue
// inside itself rather than in a file that a gettext library opens.
//
// Lookups are by the exact English message; a plural entry is looked up by
// its two English forms. Bytes that are not a whole catalogue (too short, a
// wrong magic number, a table or string outside the bytes) make an empty
// catalogue that finds nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelorin {

class MoCatalogue {
 public:
  MoCatalogue() = default;
  // bytes must outlive the catalogue.
  explicit MoCatalogue(std::string_view bytes);

  // False for bytes that are no catalogue.
  bool valid() const { return count_ > 0; }

  // The translation of message; nullopt when the catalogue has none, or an
  // empty one.
  std::optional<std::string_view> Find(std::string_view message) const;

  // The translation of a message with a plural: the catalogue's form for
  // count. Forms are chosen as Chinese and English choose them: a catalogue
  // with one form uses it for every count; otherwise the first is for 1 and
  // the second for every other count.
  std::optional<std::string_view> FindPlural(std::string_view singular, std::string_view plural,
                                             unsigned long count) const;

 private:
  std::optional<std::string_view> Lookup(std::string_view key) const;
  // The idx-th string of the table at offset; nullopt when outside the bytes.
  std::optional<std::string_view> StringAt(std::uint32_t table, std::uint32_t idx) const;
  std::uint32_t Word(std::size_t offset) const;

  std::string_view bytes_;
  bool swapped_ = false;
  std::uint32_t count_ = 0;
  std::uint32_t originals_ = 0;
  std::uint32_t translations_ = 0;
};

}  // namespace pelorin
