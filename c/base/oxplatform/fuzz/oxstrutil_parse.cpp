// Texts of any bytes through the tokenizer, the number and size parsers, the
// comma splitter and the wildcard matcher: each stays inside its text and its
// buffers, and the results keep their stated bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "oxplatform/oxstrutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();
  const size_t len = std::strlen(s);

  char **tokens = nullptr;
  int count = 0;
  if (ox_str_tokenize(s, &tokens, &count) == 0) {
    if (count < 0 || count > 999 || (count == 0) != (tokens == nullptr)) abort();
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += std::strlen(tokens[i]) + 1;
    if (total > len + 1) abort();
    ox_str_tokcleanup(tokens);
  } else if (tokens != nullptr || count != 0) {
    abort();
  }

  int64_t v = 0;
  const char *end = nullptr;
  ox_str_ahtoll_err(s, &v, &end);
  if (end < s || end > s + len) abort();
  uint64_t bytes = 0;
  if (ox_str_to_si_binary(s, &bytes) == 0 && bytes > 9223372036854775807ull) abort();

  std::string list = text;
  char *array[4];
  int pieces = 0;
  if (ox_str_csv_list_to_array(list.data(), array, 4, &pieces) == 0) {
    for (int i = 0; i < pieces; ++i) {
      if (array[i] < list.data() || array[i] >= list.data() + list.size() || !*array[i]) abort();
    }
  }

  // Pattern and text are the two halves around the first line feed.
  const size_t cut = text.find('\n');
  if (cut != std::string::npos) {
    const std::string pattern = text.substr(0, cut), subject = text.substr(cut + 1);
    ox_str_wildcard_strcmp(pattern.c_str(), subject.c_str());
    if (pattern.find_first_of("*?\\") == std::string::npos &&
        ox_str_wildcard_strcmp(pattern.c_str(), pattern.c_str()) != 0) {
      abort();
    }
  }
  return 0;
}
