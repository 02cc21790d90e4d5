// The verr message table and the translations between verr codes and errno.
#include "libpal/err/verr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "liblog/log2.h"

namespace {

// Translates verr codes to text and to or from errno by linear search through constant tables, and
// fills, reads and copies the error context that carries such a code. Row order is part of the
// behaviour: a search stops at the first match, so a verr code shared by several errno values goes
// back to the errno listed first. A round trip can therefore change a value: EACCES becomes -38
// and comes back as EPERM. Apart from the errno write, the translations keep no state. An error
// context is changed without a lock, so its owner must not share it while it is being set.
struct VerrEntry {
  // Not unique as a key: 0 stands in the first row and again in the closing one, so a search must
  // not take code 0 as the end mark.
  int32_t code;
  // Points to a literal that lives as long as the process. Null marks the closing row and ends the
  // search in verr2str, so a new row needs a text and has to stand before that row.
  const char* msg;
};

// Codes falling, group by group; the first matching entry wins.
constexpr VerrEntry kVerrTable[] = {
    {0, "Success."},
    {-1, "General failure - DON'T USE THIS!!!."},
    {-2, "Invalid parameter."},
    {-3, "Invalid magic or cookie."},
    {-4, "Invalid handle."},
    {-5, "Failed to lock the address range."},
    {-6, "Invalid memory pointer."},
    {-7, "Failed to patch the IDT."},
    {-8, "Memory allocation failed."},
    {-9, "Already loaded."},
    {-10, "Permission denied."},
    {-11, "Version mismatch."},
    {-12, "The request function is not implemented."},
    {-13, "Invalid flags was given."},
    {-14, "The request was aborted."},
    {-18, "Not equal."},
    {-19, "The specified path does not point at a symbolic link."},
    {-20, "Failed to allocate temporary memory."},
    {-21, "Invalid file mode mask (RTFMODE)."},
    {-22, "Incorrect call order."},
    {-23, "There is no TLS (thread local storage) available for storing the current thread."},
    {-24, "Failed to set the TLS (thread local storage) entry which points to our thread structure."},
    {-26, "Not able to allocate contiguous memory."},
    {-27, "No memory available for page table or page directory."},
    {-28, "Already initialized."},
    {-29, "The specified thread is dead."},
    {-30, "The specified thread is not waitable."},
    {-31, "Pagetable not present."},
    {-32, "Invalid context. Typically an API was used by the wrong thread."},
    {-33, "The per process timer is busy."},
    {-34, "Address conflict."},
    {-35, "Unresolved (unknown) host platform error."},
    {-36, "Invalid function."},
    {-37, "Not supported."},
    {-38, "Access denied."},
    {-39, "Call interrupted."},
    {-40, "Timeout."},
    {-41, "Buffer too small to save result."},
    {-42, "Data size overflow."},
    {-43, "Max threads number reached."},
    {-44, "Max process number reached."},
    {-45, "The recipient process has refused the signal."},
    {-46, "A signal is already pending."},
    {-47, "The signal being posted is not correct."},
    {-48, "The state changed. This is a generic error message and needs a context to make sense."},
    {-49, "Error while parsing UUID string."},
    {-50, "The specified process was not found."},
    {-51, "The process specified to a non-block wait had not exited."},
    {-52, "Retry the operation."},
    {-53, "Generic parse error."},
    {-54, "Value out of range."},
    {-55, "A numeric conversion encountered a value which was too big for the target."},
    {-56, "The number begin converted (string) contained no digits."},
    {-57, "Encountered a '-' during conversion to an unsigned value."},
    {-58, "Error while characters translation (unicode and so)."},
    {-59, "Encountered unicode code point which is reserved for use as endian indicator (0xffff or 0xfffe)."},
    {-60, "Encountered unicode code point in the surrogate range (0xd800 to 0xdfff)."},
    {-61, "A string claiming to be UTF-8 is incorrectly encoded."},
    {-62, "A string claiming to be in UTF-16 is incorrectly encoded."},
    {-63, "Encountered a unicode code point which cannot be represented as UTF-16."},
    {-64, "Got an out of memory condition trying to allocate a string."},
    {-65, "Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string."},
    {-66, "Get an out of memory condition trying to allocate a code point array."},
    {-67, "Can't free the memory because it's used in mapping."},
    {-68, "The timer can't be started because it's already active."},
    {-69, "The timer can't be stopped because it's already suspended."},
    {-70, "The operation was cancelled by the user (copy) or another thread (local ipc)."},
    {-71, "Failed to initialize a memory object. Exactly what this means is OS specific."},
    {-72, "Out of memory condition when allocating memory with low physical backing."},
    {-73, "Out of memory condition when allocating physical memory (without mapping)."},
    {-74, "The address (virtual or physical) is too big."},
    {-75, "Failed to map a memory object."},
    {-76, "Trailing characters."},
    {-77, "Trailing spaces."},
    {-78, "Generic not found error."},
    {-79, "Generic invalid state error."},
    {-80, "Generic out of resources error."},
    {-81, "No more handles available, too many open handles."},
    {-82, "Preemption is disabled. The requested operation can only be performed when preemption is enabled."},
    {-83, "End of string."},
    {-84, "A page count is out of range."},
    {-85, "Generic object destroyed status."},
    {-86, "Generic dangling objects status."},
    {-87, "Invalid Base64 encoding."},
    {-88, "Return instigated by a callback or similar."},
    {-89, "Authentication failure."},
    {-90, "Not a power of two."},
    {-91, "Status code, typically given as a parameter, that isn't supposed to be used."},
    {-92, "Concurrent access to the object is not allowed."},
    {-93, "The caller does not have a reference to the object. This status is used when two threads is caught sharing the same object reference."},
    {-95, "Generic no change error."},
    {-96, "Out of memory condition when allocating executable memory."},
    {-97, "The alignment is not supported."},
    {-98, "Duplicate something."},
    {-99, "Something is missing."},
    {-100, "Unresolved (unknown) file i/o error."},
    {-101, "File/Device open failed."},
    {-102, "File not found."},
    {-103, "Path not found."},
    {-104, "Invalid (malformed) file/path name."},
    {-105, "The object in question already exists."},
    {-106, "Too many open files."},
    {-107, "Seek error."},
    {-108, "Seek below file start."},
    {-109, "Trying to seek on device."},
    {-110, "Reached the end of the file."},
    {-111, "Generic file read error."},
    {-112, "Generic file write error."},
    {-113, "Write protect error."},
    {-114, "Sharing violation, file is being used by another process."},
    {-115, "Unable to lock a region of a file."},
    {-116, "File access error, another process has locked a portion of the file."},
    {-117, "File or directory can't be created."},
    {-118, "Directory can't be deleted."},
    {-119, "Can't move file to another disk."},
    {-120, "The filename or extension is too long."},
    {-121, "Media not present in drive."},
    {-122, "The type of media was not recognized. Not formatted?."},
    {-123, "Can't unlock - region was not locked."},
    {-124, "Unrecoverable error: lock was lost."},
    {-125, "Can't delete directory with files."},
    {-126, "A directory operation was attempted on a non-directory object."},
    {-127, "A non-directory operation was attempted on a directory object."},
    {-128, "Tried to grow a file beyond the limit imposed by the process or the filesystem."},
    {-129, "No pending request the aio context has to wait for completion."},
    {-130, "The request could not be canceled or prepared for another transfer because it is still in progress."},
    {-131, "The request could not be canceled because it already completed."},
    {-132, "The I/O context couldn't be destroyed because there are still pending requests."},
    {-133, "The requests couldn't be submitted because that would exceed the capacity of the context."},
    {-134, "The request was canceled."},
    {-135, "The request wasn't submitted so it can't be canceled."},
    {-136, "A request was not prepared and thus could not be submitted."},
    {-137, "Not all requests could be submitted due to resource shortage."},
    {-138, "Device or resource is busy."},
    {-139, "A file operation was attempted on a non-file object."},
    {-140, "A non-file operation was attempted on a file object."},
    {-141, "Unexpected filesystem object type."},
    {-142, "A path does not start with a root directory."},
    {-143, "A path is relative, expected an absolute path."},
    {-144, "A path is not relative (start with root), expected an relative path."},
    {-145, "Zero length path."},
    {-146, "There are not enough events available on the host to create the I/O context. This exact meaning is host platform dependent."},
    {-147, "Invalid file head data."},
    {-148, "Invalid file baby data."},
    {-149, "The specified file is read only."},
    {-150, "Unresolved (unknown) disk i/o error."},
    {-151, "Invalid drive number."},
    {-152, "Disk is full."},
    {-153, "Disk was changed."},
    {-154, "Drive is locked."},
    {-155, "The specified disk or diskette cannot be accessed."},
    {-156, "Too many symbolic links."},
    {-157, "The OS does not support setting the time stamps on a symbolic link."},
    {-158, "The OS does not support changing the owner of a symbolic link."},
    {-159, "Symbolic link not allowed."},
    {-200, "Unresolved (unknown) search error."},
    {-201, "No more files found."},
    {-202, "No more search handles available."},
    {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
    {-225, "Internal error - this should never happen."},
    {-226, "Internal error no. 2."},
    {-227, "Internal error no. 3."},
    {-228, "Internal error no. 4."},
    {-229, "Internal error no. 5."},
    {-230, "Internal error: Unexpected status code."},
    {-231, "Internal error: Unexpected status code."},
    {-232, "Internal error: Unexpected status code."},
    {-233, "Internal error: Uninitialized status code. @remarks This is used by value elsewhere."},
    {-234, "Internal error: Supposedly unreachable default case in a switch."},
    {-250, "Device i/o error."},
    {-251, "Device i/o: Bad unit."},
    {-252, "Device i/o: Not ready."},
    {-253, "Device i/o: Bad command."},
    {-254, "Device i/o: CRC error."},
    {-255, "Device i/o: Bad length."},
    {-256, "Device i/o: Sector not found."},
    {-257, "Device i/o: General failure."},
    {-258, "Device i/o: No such device or address."},
    {-300, "Unresolved (unknown) pipe i/o error."},
    {-301, "Broken pipe."},
    {-302, "Bad pipe."},
    {-303, "Pipe is busy."},
    {-304, "No data in pipe."},
    {-305, "Pipe is not connected."},
    {-306, "More data available in pipe."},
    {-307, "Expected read pipe, got a write pipe instead."},
    {-308, "Expected write pipe, got a read pipe instead."},
    {-350, "Unresolved (unknown) semaphore error."},
    {-351, "Too many semaphores."},
    {-352, "Exclusive semaphore is owned by another process."},
    {-353, "The semaphore is set and cannot be closed."},
    {-354, "The semaphore cannot be set again."},
    {-355, "Attempt to release mutex not owned by caller."},
    {-356, "The semaphore has been opened too many times."},
    {-357, "The maximum posts for the event semaphore has been reached."},
    {-358, "The event semaphore has already been posted."},
    {-359, "The event semaphore has already been reset."},
    {-360, "The semaphore is in use."},
    {-361, "The previous ownership of this semaphore has ended."},
    {-362, "Failed to open semaphore by name - not found."},
    {-363, "Semaphore destroyed while waiting."},
    {-364, "Nested ownership requests are not permitted for this semaphore type."},
    {-365, "Deadlock detected."},
    {-366, "Ping-Pong listen or speak out of turn error."},
    {-367, "Tried to take a semaphore in a bad context."},
    {-368, "Wrong locking order detected."},
    {-369, "Wrong release order detected."},
    {-370, "Attempt to recursively enter a non-recursive lock."},
    {-371, "Invalid parameters passed to the lock validator."},
    {-372, "The lock validator detected a deadlock."},
    {-373, "The lock validator detected an existing deadlock. The deadlock was not caused by the current operation, but existed already."},
    {-374, "Not the lock owner according our records."},
    {-375, "An illegal lock upgrade was attempted."},
    {-376, "The thread is not a valid signaller of the event."},
    {-377, "Internal error in the lock validator or related components."},
    {-400, "Unresolved (unknown) network error."},
    {-401, "The network is busy or is out of resources."},
    {-402, "Net host name not found."},
    {-403, "Network path not found."},
    {-404, "General network printing error."},
    {-405, "The machine is not on the network."},
    {-406, "Name is not unique on the network."},
    {-436, "Operation in progress."},
    {-437, "Operation already in progress."},
    {-438, "Attempted socket operation with a non-socket handle. (This includes closed handles.)."},
    {-439, "Destination address required."},
    {-440, "Message too long."},
    {-441, "Protocol wrong type for socket."},
    {-442, "Protocol not available."},
    {-443, "Protocol not supported."},
    {-444, "Socket type not supported."},
    {-445, "Operation not supported."},
    {-446, "Protocol family not supported."},
    {-447, "Address family not supported by protocol family."},
    {-448, "Address already in use."},
    {-449, "Can't assign requested address."},
    {-450, "Network is down."},
    {-451, "Network is unreachable."},
    {-452, "Network dropped connection on reset."},
    {-453, "Software caused connection abort."},
    {-454, "Connection reset by peer."},
    {-455, "No buffer space available."},
    {-456, "Socket is already connected."},
    {-457, "Socket is not connected."},
    {-458, "Can't send after socket shutdown."},
    {-459, "Too many references: can't splice."},
    {-460, "Too many references: can't splice."},
    {-461, "Connection refused."},
    {-464, "Host is down."},
    {-465, "No route to host."},
    {-466, "Protocol error."},
    {-467, "Incomplete packet was submitted by guest."},
    {-600, "Invalid executable signature."},
    {-608, "Bad executable or dir."},
    {-609, "Symbol (export) not found."},
    {-610, "Module not found."},
    {-619, "Code signing error."},
    {-901, "This indicates that the process does not have sufficient privileges to perform the operation."},
    {-902, "An account is restricted in a certain way."},    {0, nullptr},
};

// errno -> verr. The first row naming a verr code is also its reverse.
constexpr std::pair<int, int32_t> kErrnoTable[] = {
    {EPERM, -38},         {EACCES, -38},          {ENOENT, -102},        {ENODEV, -102},
    {ESRCH, -50},         {ECHILD, -50},          {EINTR, -39},          {EIO, -250},
    {ENXIO, -258},        {E2BIG, -42},           {EOVERFLOW, -42},      {ENOEXEC, -608},
    {EBADF, -4},          {EDEADLK, -365},        {ENOMEM, -8},          {EFAULT, -6},
    {EBUSY, -138},        {EEXIST, -105},         {EXDEV, -119},         {ENOTDIR, -103},
    {EISDIR, -127},       {EINVAL, -2},           {EDOM, -2},            {ERANGE, -2},
    {EMFILE, -106},       {ENFILE, -106},         {ENOTTY, -36},         {ETXTBSY, -114},
    {EFBIG, -128},        {ENOSPC, -152},         {EDQUOT, -152},        {ESPIPE, -109},
    {EROFS, -113},        {EPIPE, -301},          {EAGAIN, -52},         {EINPROGRESS, -436},
    {EALREADY, -437},     {ENOTSOCK, -438},       {EDESTADDRREQ, -439},  {EMSGSIZE, -440},
    {EPROTOTYPE, -441},   {ENOPROTOOPT, -442},    {EPROTONOSUPPORT, -443}, {ESOCKTNOSUPPORT, -444},
    {EOPNOTSUPP, -37},    {EPFNOSUPPORT, -446},   {EAFNOSUPPORT, -447},  {EADDRINUSE, -448},
    {EADDRNOTAVAIL, -449}, {ENETDOWN, -450},      {ENETUNREACH, -451},   {ENETRESET, -452},
    {ECONNABORTED, -453}, {ECONNRESET, -454},     {ENOBUFS, -455},       {EISCONN, -456},
    {ENOTCONN, -457},     {ESHUTDOWN, -458},      {ETOOMANYREFS, -459},  {ETIMEDOUT, -40},
    {ECONNREFUSED, -461}, {ELOOP, -156},          {ENAMETOOLONG, -120},  {EHOSTDOWN, -464},
    {EHOSTUNREACH, -465}, {ENOTEMPTY, -125},      {ENOLCK, -115},        {ENOSYS, -12},
    {ECANCELED, -14},     {EILSEQ, -58},          {ENODATA, -304},       {EPROTO, -466},
};

// verr codes that no errno produces but that still map back.
constexpr std::pair<int32_t, int> kExtraReverse[] = {
    {-70, ECANCELED},
    {-252, ENXIO},
    {-445, EOPNOTSUPP},
};

}  // namespace

// Walks the table from the top on each call, so the cost grows with the distance of the code from
// the first row; that suits error paths better than tight loops. The result is a literal, never
// null, and the caller must not free it. Code -40, for example, gives "Timeout.".
const char* verr2str(int32_t code) {
  // The end test is on msg and not on code because code 0 is a real row: a test for 0 would stop
  // the walk at the first row, and no lookup would succeed.
  for (const VerrEntry* e = kVerrTable; e->msg != nullptr; ++e) {
    if (e->code == code) return e->msg;
  }
  // The cast gives %x the unsigned argument it expects. A code of -999 is logged as -999 and
  // 0xfffffc19.
  LOG2(LOG2_DBG, "pal", "Invalid errno=%d (0x%x)\n", code, static_cast<uint32_t>(code));
  // A fixed text instead of null lets callers pass the result straight to a %s or build a string
  // from it.
  return "Invalid error code";
}

// Maps many errno values to fewer verr codes: EINVAL, EDOM and ERANGE all become -2. It looks only
// at its argument and not at errno, so the caller has to pass a value taken before any other call
// could change errno.
int32_t os_verr_get(int eno) {
  // 0 has no row in kErrnoTable, so without this exit a success would be logged as unknown and
  // turned into -1.
  if (eno == 0) return 0;
  // Each errno has one row, so row order does not affect this direction. It matters to
  // verr_2_posix, which reads the same rows backwards.
  for (const auto& [e, v] : kErrnoTable) {
    if (e == eno) return v;
  }
  // The log line is the last place that shows the errno. The caller gets just -1, and verr_2_posix
  // turns that into EPERM whatever the errno was.
  LOG2(LOG2_WARN, "pal", "unkown eno=%d\n", eno);
  return -1;
}

// Tries the special codes first, then the second field of kErrnoTable, then kExtraReverse. Code -2
// gives EINVAL because that row stands before EDOM and ERANGE; moving rows that share a verr code
// changes the errno that callers see.
int verr_2_posix(int32_t verr) {
  if (verr == 0) return 0;
  // -1 has no row, yet os_verr_get returns it for an unknown errno. Answering here gives the same
  // EPERM as the end of the function without a second warning for one failure.
  if (verr == -1) return EPERM;
  // A missing extended attribute has no reverse row.
  if (verr != -304) {
    // Several rows can name the code. -106 belongs to EMFILE and ENFILE, and EMFILE is returned
    // because its row comes first; in the same way -152 gives ENOSPC and not EDQUOT.
    for (const auto& [e, v] : kErrnoTable) {
      if (v == verr) return e;
    }
    // Reached just when no errno row names the code, so an entry here cannot override kErrnoTable.
    // Code -258 is found in the loop above and -252 in this one, and both give ENXIO.
    for (const auto& [v, e] : kExtraReverse) {
      if (v == verr) return e;
    }
  }
  // Code -304 ends here too, although ENODATA is translated to it in the other direction, so it
  // brings the warning and EPERM.
  LOG2(LOG2_WARN, "pal", "unkown verrno = %d\n", verr);
  // The fallback is a nonzero errno, so an unknown code, a positive one included, cannot look like
  // success to the caller.
  return EPERM;
}

// The translation, with the warning it may log, is finished before errno is written, so the
// logging cannot disturb the value that is left for the caller. Code 0 sets errno to 0 and does
// not keep the old value.
void os_set_errno_verr(int32_t verr) { errno = verr_2_posix(verr); }

// Overwrites the whole record, so nothing of an earlier failure stays mixed with the new one. For
// file and func only the pointers are stored, so they must point to text that outlives the record,
// as __FILE__ and __func__ do. No argument of fmt may point into e->msg, such as the result of
// errp_str(e), because msg is cleared before the arguments are formatted.
void errp_set(errp* e, const char* file, int line, const char* func, int32_t code, const char* fmt, ...) {
  // A caller that wants no details can pass null. The code is then recorded nowhere, so the
  // failing operation still has to report the failure through its return value.
  if (e == nullptr) return;
  e->file = file;
  e->line = line;
  e->func = func;
  // Stored without a look at the table. A code that has no row shows up only when errp_str needs
  // its text because no message was given.
  e->code = code;
  // Has to come before the exit for a null fmt; otherwise errp_str would show the message of the
  // old failure beside the new code.
  e->msg.clear();
  // Leaves before va_start, so no va_end is owed. With code -8 and a null fmt, errp_str later
  // gives "Memory allocation failed.".
  if (fmt == nullptr) return;
  // Takes 4 KiB of the calling thread's stack and sets the limit for msg, since one byte of it is
  // kept for the NUL.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);  // cuts at 4095 characters
  va_end(ap);
  // Only the sign of n is used, because n is the full length the text would have had: a text of
  // 5000 characters gives n = 5000 while buf holds 4095. The copy therefore goes by the NUL in
  // buf. Zero means an empty text and a negative value a formatting failure; both leave msg empty,
  // and errp_str falls back to the table.
  if (n > 0) e->msg = buf;
}

// The result may point into e->msg, so it holds only until the record is set again, assigned to or
// destroyed; copy the text to keep it longer. A text that comes from the table stays valid.
const char* errp_str(const errp* e) {
  // A null record reads as code 0 and gives "Success.", so the text alone does not tell a missing
  // record from a success.
  if (e == nullptr) return verr2str(0);
  // The setter's message hides the table text, and neither of them contains the number by itself,
  // so a log that needs the code has to print e->code as well.
  return e->msg.empty() ? verr2str(e->code) : e->msg.c_str();
}

// Hands a failure from one record to another and keeps the location where it was first set, not
// the place of this call. The two records share the file and func pointers, while msg becomes a
// copy, so src may be reused or destroyed afterwards.
void errp_assign(errp* dst, const errp* src) {
  // A null src leaves dst as it was, with an older error still in it; it does not reset dst to
  // success.
  if (dst == nullptr || src == nullptr || dst == src) return;
  dst->file = src->file;
  dst->func = src->func;
  dst->line = src->line;
  dst->code = src->code;
  // Applies the limit again because msg is a public field: a text assigned to it directly has not
  // passed through the buffer of errp_set.
  dst->msg = src->msg.substr(0, 4095);
}
