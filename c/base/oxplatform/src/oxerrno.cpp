#include "oxplatform/oxerrno.h"

#include <cerrno>
#include <cstring>

namespace oxp {
namespace {

constexpr const char *kUndefinedText = "Undefined error";

struct ErrTable {
  const char *text[OX_ERR_TABLE_SIZE];
  const char *name[OX_ERR_TABLE_SIZE];
};

constexpr ErrTable MakeTable() {
  ErrTable t{};
  for (int i = 0; i < OX_ERR_TABLE_SIZE; ++i) {
    t.text[i] = kUndefinedText;
    t.name[i] = nullptr;
  }
#define OX_ERR_ROW_(code, nm, txt) \
  t.text[(code) - OX_ERR_BASE] = txt; \
  t.name[(code) - OX_ERR_BASE] = #nm;
  OX_ERRNO_EXT_TABLE(OX_ERR_ROW_)
#undef OX_ERR_ROW_
  return t;
}

constexpr ErrTable kTable = MakeTable();

// Names of the system values that log lines spell out.
const char *SystemName(unsigned err) {
  switch (err) {
    case 0: return "OK";
    case 1: return "EPERM";
    case 2: return "ENOENT";
    case 3: return "ESRCH";
    case 4: return "EINTR";
    case 5: return "EIO";
    case 9: return "EBADF";
    case 11: return "EWOULDBLOCK";
    case 12: return "ENOMEM";
    case 13: return "EACCES";
    case 16: return "ENOTREADY";
    case 17: return "EEXIST";
    case 20: return "ENOTDIR";
    case 22: return "EINVAL";
    case 23: return "ENFILE";
    case 24: return "EMFILE";
    case 28: return "ENOSPC";
    case 34: return "ERANGE";
    case 36: return "EPATHMAX";
    case 39: return "ENOTEMPTY";
    case 89: return "EDESTADDRREQ";
    case 90: return "EMSGSIZE";
    case 95: return "ENOTSUP";
    case 97: return "EAFNOSUPPORT";
    case 98: return "EADDRINUSE";
    case 104: return "ECONNRESET";
    case 105: return "ENOBUFS";
    case 106: return "EISCONN";
    case 107: return "ENOTCONN";
    case 110: return "ETIMEDOUT";
    case 111: return "ECONNREFUSED";
    case 115: return "EINPROGRESS";
    default: return nullptr;
  }
}

}  // namespace
}  // namespace oxp

extern "C" {

const char *const g_ox_err_table[OX_ERR_TABLE_SIZE] = {
#define OX_ERR_TEXT_(i) oxp::kTable.text[i],
#define OX_ERR_TEXT4_(i) OX_ERR_TEXT_(i) OX_ERR_TEXT_(i + 1) OX_ERR_TEXT_(i + 2) OX_ERR_TEXT_(i + 3)
    OX_ERR_TEXT4_(0) OX_ERR_TEXT4_(4) OX_ERR_TEXT4_(8) OX_ERR_TEXT4_(12) OX_ERR_TEXT4_(16)
    OX_ERR_TEXT4_(20) OX_ERR_TEXT4_(24) OX_ERR_TEXT4_(28) OX_ERR_TEXT4_(32) OX_ERR_TEXT4_(36)
    OX_ERR_TEXT_(40) OX_ERR_TEXT_(41)
#undef OX_ERR_TEXT4_
#undef OX_ERR_TEXT_
};
static_assert(OX_ERR_TABLE_SIZE == 42, "the text table above lists 42 rows");

const char *ox_errno2str(unsigned int err) {
  if (const char *name = oxp::SystemName(err)) return name;
  if (err == OX_ERR_END) return "ERR_END";
  if (err >= OX_ERR_BASE && err < OX_ERR_END && oxp::kTable.name[err - OX_ERR_BASE] != nullptr) {
    return oxp::kTable.name[err - OX_ERR_BASE];
  }
  // A per-thread buffer keeps the text valid for this thread's use.
  thread_local char buf[128];
  const char *text = strerror_r(static_cast<int>(err), buf, sizeof buf);
  return text != nullptr ? text : "OX_UNKNOWN_ERRNO";
}

int ox_err_is_eintr(int err) { return err == EINTR ? 1 : 0; }

}  // extern "C"
