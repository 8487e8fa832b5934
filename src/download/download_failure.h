#pragma once
// A download that ended without its file: why, in the words the user is told (a desktop
// notification) and the line written to standard error. Every text the user reads about
// a failed download is in download_failure.cpp, so that they can be translated in one place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantel::download {

enum class FailureCause {
  ReadOnly,        // the folder (its file system) cannot be written
  NoSpace,         // the file system (or the user's quota) is full
  NoRights,        // the user may not write there
  NotWritten,      // writing failed for another reason
  Stalled,         // no byte arrived for STALL_LIMIT (stall.h)
  CutShort,        // fewer bytes arrived than the server announced
  ConnectionLost,  // the connection failed or closed before the answer
  Refused,         // the server answered with an error status
};

// A write that failed with `error` (an errno value: EROFS, ENOSPC, EDQUOT, EACCES, EPERM,
// …); a value of none of those is NotWritten.
FailureCause cause_of_write_error(int error);

// What the folder looked like after the engine said it could not write the file (its
// message is no reliable guide: worded in the network process's language).
struct FolderProbe {
  int access_error = 0;                  // errno of a write-access check of the folder; 0 when allowed
  std::optional<std::uint64_t> free;     // bytes the user may still write there; none when unknown
  std::uint64_t needed = 0;              // bytes the file was to hold (announced, or arrived so far)
};
FailureCause cause_of_folder(const FolderProbe& probe);

struct FailureNotice {
  std::string title;
  std::string body;
  bool operator==(const FailureNotice&) const = default;
};

// The notification: the file's name (as it would have been saved) and the reason.
FailureNotice failure_notice(std::string_view file_name, FailureCause cause);

// One line for standard error, ending in '\n'. The name and the folder come from outside
// (the server, the user's settings) and are quoted (quoted_text), so they can neither
// end the line nor pass for another one.
std::string failure_line(std::string_view file_name, std::string_view folder, FailureCause cause);

// The text between double quotes: '"' and '\' with a backslash before them, control
// characters (C0, DEL and C1) as \n, \r, \t or \xNN / \u00NN, and bytes that are not
// UTF-8 as \xNN. What is left is printable UTF-8.
std::string quoted_text(std::string_view text);

}  // namespace vantel::download
