#pragma once
// Where a finished download goes: the suggested name in the downloads folder, or,
// when that name is taken, the name with " (1)", " (2)", … inserted before its first dot.
// A name longer than a file name may be is shortened, keeping its ending.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantel::download {

// The longest file name (in bytes) the usual file systems accept.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// An ending up to this long is kept whole when a name is shortened.
inline constexpr std::size_t LONGEST_KEPT_ENDING = 32;

// `exists` tells whether a path is taken. The writer fills `<path><partial_ending>`
// and renames it to the path when done, so a name counts as free only when both its
// paths are: whatever stands at the partial path (a link to a file elsewhere, say)
// would otherwise be written through. `max_name_bytes` bounds the longer of the two
// names (numbering and partial ending included); it must leave room for the partial
// ending, the kept ending and the number (at least 64 beyond the partial ending).
std::string free_download_path(const std::string& folder, const std::string& suggested,
                               const std::function<bool(const std::string&)>& exists,
                               std::string_view partial_ending = {}, std::size_t max_name_bytes = MAX_NAME_BYTES);

// The suggested name reduced to a plain file name: no folders, never "." or "..".
std::string safe_file_name(const std::string& suggested);

// `name` with `mark` inserted before its first dot, cut to at most `max_bytes`. The
// ending is kept: the part from the first dot when it is at most LONGEST_KEPT_ENDING
// bytes, else the part from the last dot when that is, else nothing. What lies between
// the first dot and the ending goes first, then the end of the part before the first
// dot; the mark stays. Cuts fall between UTF-8 sequences (a byte that begins none
// counts as one of its own).
std::string fitted_name(std::string_view name, std::string_view mark, std::size_t max_bytes);

// True when anything stands at `path`, a symbolic link included (also one that leads
// nowhere): the free-name test must not take such a name, or the download's writer
// would remove the link.
bool entry_exists(const std::string& path);

}  // namespace vantel::download
