// The prefix in front of a log line about a record: its own text, or ""
// when it has none.
#pragma once

namespace zsk {

inline const char *pfx(const char *prefix) {
  return prefix != nullptr ? prefix : "";
}

}  // namespace zsk
