/*
 * Turns a failed download into a cause, and a cause into words. The cause comes from an errno
 * value or, when there is none to go by, from a probe of the folder. The notification and the log
 * line are then built from the same FailureCause, one in German and one in English, so a new cause
 * needs a sentence in both switches. Only the log line passes its name and folder through
 * quoted_text.
 */
#include "download/download_failure.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/text.h"
#include "download/stall.h"

namespace vantel::download {

namespace {

// The user's words (German, as the shell's other own texts).
constexpr const char* NOTICE_TITLE = "Download fehlgeschlagen";

std::string german_reason(FailureCause cause) {
  switch (cause) {
    case FailureCause::ReadOnly: return "Der Ordner ist schreibgesch\xc3\xbctzt.";  // schreibgeschützt
    case FailureCause::NoSpace: return "Auf dem Datentr\xc3\xa4ger ist kein Platz mehr frei.";  // Datenträger
    case FailureCause::NoRights: return "Es fehlt die Berechtigung, in den Ordner zu schreiben.";
    case FailureCause::NotWritten: return "Die Datei lie\xc3\x9f sich nicht schreiben.";  // ließ
    case FailureCause::Stalled:
      return "Der Server hat " + std::to_string(STALL_LIMIT.count()) + " Sekunden lang nichts gesendet.";
    // The literal is split because a hex escape takes in every hex digit that follows, and the 'b'
    // of the next word is one.
    case FailureCause::CutShort: return "Die \xc3\x9c" "bertragung brach vorzeitig ab.";  // Übertragung
    case FailureCause::ConnectionLost: return "Die Verbindung zum Server brach ab.";
    case FailureCause::Refused: return "Der Server hat die Datei nicht geliefert.";
  }
  // Reached only by a value that is none of the enumerators; the reason is then empty.
  return {};
}

// Standard error's words (English, as the shell's other lines there).
std::string english_reason(FailureCause cause) {
  switch (cause) {
    case FailureCause::ReadOnly: return "the folder is read-only";
    case FailureCause::NoSpace: return "no space left on the disk";
    case FailureCause::NoRights: return "no permission to write into the folder";
    case FailureCause::NotWritten: return "the file could not be written";
    case FailureCause::Stalled: return "nothing arrived for " + std::to_string(STALL_LIMIT.count()) + " s";
    case FailureCause::CutShort: return "the server sent less than it announced";
    case FailureCause::ConnectionLost: return "the connection to the server failed";
    case FailureCause::Refused: return "the server answered with an error";
  }
  return {};
}

void append_hex(std::string& out, const char* format, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

FailureCause cause_of_write_error(int error) {
  switch (error) {
    case EROFS: return FailureCause::ReadOnly;
    case ENOSPC:
    case EDQUOT: return FailureCause::NoSpace;
    case EACCES:
    case EPERM: return FailureCause::NoRights;
    default: return FailureCause::NotWritten;
  }
}

// Access comes before room, but an access error that maps only to NotWritten does not settle the
// matter, and the room is still looked at. The size needed counts as at least 1, so a full disk
// gives NoSpace even when the size is 0. With 500 bytes free and 800 needed the cause is NoSpace;
// with 800 free, or the room unknown, it is NotWritten.
FailureCause cause_of_folder(const FolderProbe& probe) {
  if (probe.access_error != 0) {
    const FailureCause cause = cause_of_write_error(probe.access_error);
    if (cause != FailureCause::NotWritten) return cause;
  }
  // The engine removes what it wrote when it fails, so the room it found too small is free
  // again: a file bigger than all the room there is could never fit.
  if (probe.free && *probe.free < std::max<std::uint64_t>(probe.needed, 1)) return FailureCause::NoSpace;
  return FailureCause::NotWritten;
}

FailureNotice failure_notice(std::string_view file_name, FailureCause cause) {
  // „name“ wurde nicht gespeichert.
  std::string body = "\xe2\x80\x9e";
  // The name stands between German quotation marks, low before it and high after it. The space
  // after \x9c also ends that escape.
  body.append(file_name).append("\xe2\x80\x9c wurde nicht gespeichert. ").append(german_reason(cause));
  return FailureNotice{NOTICE_TITLE, std::move(body)};
}

// quoted_text adds no outer quotes, so they are written here around both the name and the folder.
std::string failure_line(std::string_view file_name, std::string_view folder, FailureCause cause) {
  return "vantel: the download of \"" + quoted_text(file_name) + "\" into \"" + quoted_text(folder) +
         "\" failed: " + english_reason(cause) + "\n";
}

std::string quoted_text(std::string_view text) {
  std::string out;
  // A first guess only: each escape makes the result longer than the input, and the string then
  // grows.
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {  // not UTF-8
      append_hex(out, "\\x%02x", byte);
      text.remove_prefix(1);
      continue;
    }
    // A sequence of one byte is ASCII, so the byte is the character itself and can be compared
    // directly.
    if (length == 1) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (byte < 0x20 || byte == 0x7f)
            append_hex(out, "\\x%02x", byte);
          else
            out += static_cast<char>(byte);
      }
    } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {
      append_hex(out, "\\u%04x", static_cast<unsigned char>(text[1]));  // U+0080 to U+009F
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace vantel::download
