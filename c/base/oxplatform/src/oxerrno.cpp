/*
 * Turns error numbers into names and holds the message texts of the extended codes. MakeTable
 * builds names and texts at compile time from OX_ERRNO_EXT_TABLE, and g_ox_err_table hands the
 * texts out to C callers. ox_errno2str tries the system names first, then the end marker and the
 * extended names, and last the C library's own text.
 */
#include "oxplatform/oxerrno.h"

#include <cerrno>
#include <cstring>

namespace oxp {
namespace {

constexpr const char *kUndefinedText = "Undefined error";

// Two parallel arrays, both indexed by code minus OX_ERR_BASE.
struct ErrTable {
  const char *text[OX_ERR_TABLE_SIZE];
  const char *name[OX_ERR_TABLE_SIZE];
};

constexpr ErrTable MakeTable() {
  ErrTable t{};
  // Fills every slot before the rows go in. A code without a row thus has a text but a null name,
  // and the null name sends ox_errno2str on to strerror_r.
  for (int i = 0; i < OX_ERR_TABLE_SIZE; ++i) {
    t.text[i] = kUndefinedText;
    t.name[i] = nullptr;
  }
// Expands to two assignments per row, with the name taken from the macro argument's spelling. A
// code outside the table would index past the arrays, which stops the build because the table is a
// constant expression.
#define OX_ERR_ROW_(code, nm, txt)  \
  t.text[(code)-OX_ERR_BASE] = txt; \
  t.name[(code)-OX_ERR_BASE] = #nm;
  OX_ERRNO_EXT_TABLE(OX_ERR_ROW_)
#undef OX_ERR_ROW_
  return t;
}

constexpr ErrTable kTable = MakeTable();

// Names of the system values that log lines spell out. A few differ from the
// system's own: EAGAIN reads EWOULDBLOCK, EBUSY ENOTREADY, ENAMETOOLONG
// EPATHMAX and EOPNOTSUPP ENOTSUP.
struct SysName {
  int err;
  const char *name;
};
constexpr SysName kSystemNames[] = {
    {0, "OK"},
    {EPERM, "EPERM"},
    {ENOENT, "ENOENT"},
    {ESRCH, "ESRCH"},
    {EINTR, "EINTR"},
    {EIO, "EIO"},
    {EBADF, "EBADF"},
    {EAGAIN, "EWOULDBLOCK"},
    {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},
    {EBUSY, "ENOTREADY"},
    {EEXIST, "EEXIST"},
    {ENOTDIR, "ENOTDIR"},
    {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"},
    {ENOSPC, "ENOSPC"},
    {ERANGE, "ERANGE"},
    {ENAMETOOLONG, "EPATHMAX"},
    {ENOTEMPTY, "ENOTEMPTY"},
    {EDESTADDRREQ, "EDESTADDRREQ"},
    {EMSGSIZE, "EMSGSIZE"},
    {EOPNOTSUPP, "ENOTSUP"},
    {EAFNOSUPPORT, "EAFNOSUPPORT"},
    {EADDRINUSE, "EADDRINUSE"},
    {ECONNRESET, "ECONNRESET"},
    {ENOBUFS, "ENOBUFS"},
    {EISCONN, "EISCONN"},
    {ENOTCONN, "ENOTCONN"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {ECONNREFUSED, "ECONNREFUSED"},
    {EINPROGRESS, "EINPROGRESS"},
};

const char *SystemName(unsigned err) {
  // The first match wins, so a value listed twice would show the earlier name.
  for (const SysName &n : kSystemNames) {
    if (static_cast<unsigned>(n.err) == err) return n.name;
  }
  return nullptr;
}

}  // namespace
}  // namespace oxp

extern "C" {

// Ten groups of four and two single entries make 42. The size of the array would not reveal a
// missing entry, which would just be null, so this list has to grow along with OX_ERR_TABLE_SIZE.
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
  // This is the GNU form, which returns the text and may leave buf unused. Text that does lie in
  // buf lasts until the same thread's next call.
  const char *text = strerror_r(static_cast<int>(err), buf, sizeof buf);
  return text != nullptr ? text : "OX_UNKNOWN_ERRNO";
}

int ox_err_is_eintr(int err) {
  return err == EINTR ? 1 : 0;
}

}  // extern "C"
