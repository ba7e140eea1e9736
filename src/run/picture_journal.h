// PictureJournal: what earlier runs moved, so that a picture is moved once.
//
// A run that is given a journal asks it, for every distinct address it is
// about to move, whether that address was moved before, and for every
// picture it downloaded, whether the same bytes are stored already; it
// records every picture it stores. The program's journal is a SQLite file
// (session/sqlite_journal.h); tests may use one in memory. A journal belongs to
// one bucket and public domain: the addresses it gives are public addresses
// of that store.
//
// Texts are GB18030 bytes; hashes are 40 lowercase hexadecimal digits of the
// SHA-1 of a picture's bytes.
#pragma once

#include <cstdint>
#include <string>

namespace pelorin {

// One picture stored by a run.
struct JournalEntry {
  // The address it was downloaded from (the link's address with its
  // character references decoded).
  std::string source;
  // The public address of the stored copy.
  std::string publicAddress;
  // SHA-1 of the bytes, hexadecimal.
  std::string hash;
  std::int64_t size = 0;
  // The key it is stored under.
  std::string key;
  // When it was stored: 14 digits yyyyMMddHHmmss, local time.
  std::string time;
};

class PictureJournal {
 public:
  virtual ~PictureJournal() = default;

  // The public address recorded for source; the empty text when none is.
  virtual std::string AddressOf(const std::string& source) = 0;

  // The public address of the picture stored with content hash; the empty
  // text when none is.
  virtual std::string AddressOfContent(const std::string& hash) = 0;

  // Records entry: source now gives entry.publicAddress, and hash gives it
  // too unless an address is known for that hash already. Durable when it
  // returns true (a run stopped right after it finds the entry again);
  // false when it could not be written.
  virtual bool Record(const JournalEntry& entry) = 0;
};

// The hexadecimal SHA-1 of bytes, as the journal keeps it.
std::string ContentHash(const std::string& bytes);

}  // namespace pelorin
