/*
 * Hands out the message catalogue that is compiled into the program's resources, and only to users
 * whose UI language is Chinese.
 */
#include "session/win32/built_in_catalogue.h"

#include <windows.h>

#include <string_view>

namespace pelorin::win32 {
namespace {

// The resource's bytes, mapped with the program's image.
std::string_view ResourceBytes() {
  HRSRC found = FindResourceW(nullptr, L"PELORIN_MESSAGES", MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return {};
  return {static_cast<const char*>(bytes), SizeofResource(nullptr, found)};
}

}  // namespace

const MoCatalogue* UserLanguageCatalogue() {
  if (PRIMARYLANGID(GetUserDefaultUILanguage()) != LANG_CHINESE) return nullptr;
  // Built once, on the first call from a Chinese UI; when the resource is missing it gets empty
  // bytes, and the catalogue is handed out only if valid().
  static const MoCatalogue catalogue(ResourceBytes());
  return catalogue.valid() ? &catalogue : nullptr;
}

}  // namespace pelorin::win32
