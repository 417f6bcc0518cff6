// Path texts of any bytes: the canonical form stays inside its buffer and is
// its own canonical form (URIs aside, which are copied and maybe cut, and
// unless ".." brought a drive letter to the front of a relative path, which
// then reads as a drive); a path without ".." never leaves its directory; a
// path made legal for Windows passes the Windows check.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oxplatform/oxpath.h"
#include "oxplatform/oxutf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t cap = 1 + data[0] % 64;  // small buffers reach the capacity rules
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const char *s = text.c_str();

  // An exact-size heap buffer, so any write past it is caught.
  std::vector<char> out(cap);
  if (ox_path_canonical_path(s, out.data(), cap) == 0 && !ox_path_is_zelt_uri(s) &&
      !ox_uri_valid_uri(s) &&
      (ox_path_has_windows_drive_letter(s) || !ox_path_has_windows_drive_letter(out.data()))) {
    if (std::memchr(out.data(), '\0', cap) == nullptr) abort();
    std::vector<char> again(cap);
    if (ox_path_canonical_path(out.data(), again.data(), cap) == 0 &&
        std::strcmp(out.data(), again.data()) != 0) {
      abort();
    }
  }

  if (!ox_path_contains_dotdot(s) && std::strpbrk(s, "\\\n") == nullptr && std::strlen(s) < 4000 &&
      ox_path_leaves_home_dir(s) != 0) {
    abort();
  }

  std::vector<char> legal(std::strlen(s) + 1);
  int flag = 0;
  if (ox_path_to_legal_windows(s, legal.data(), legal.size(), '_') == 0 && legal[0] != '\0' &&
      (ox_path_is_legal_windows(legal.data(), &flag) != 0 || flag != 1)) {
    abort();
  }

  char prefix[OX_PATH_MAX];
  const char *rest = nullptr;
  if (ox_path_extract_prefix(s, prefix, &rest) == 0 && rest != nullptr &&
      (rest < s || rest > s + std::strlen(s))) {
    abort();
  }

  static ox_path_t path;
  ox_path_init(&path);
  ox_path_string_to_path(&path, s);
  std::vector<char> joined(cap);
  ox_path_path_to_string(&path, joined.data(), cap);
  return 0;
}
