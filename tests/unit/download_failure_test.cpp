#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "download/download_failure.h"
#include "download/stall.h"

using namespace vantel::download;
using namespace std::chrono_literals;

TEST(DownloadFailure, WriteErrorsAndFolderProbes) {
  const std::pair<int, FailureCause> errors[] = {
      {EROFS, FailureCause::ReadOnly},   {ENOSPC, FailureCause::NoSpace},   {EDQUOT, FailureCause::NoSpace},
      {EACCES, FailureCause::NoRights},  {EPERM, FailureCause::NoRights},   {EIO, FailureCause::NotWritten},
      {0, FailureCause::NotWritten},     {ENOENT, FailureCause::NotWritten},
  };
  for (const auto& [error, want] : errors) EXPECT_EQ(cause_of_write_error(error), want) << error;

  struct Case {
    FolderProbe probe;
    FailureCause want;
  };
  const Case probes[] = {
      {{EROFS, 1u << 20, 10}, FailureCause::ReadOnly},
      {{EACCES, 1u << 20, 10}, FailureCause::NoRights},
      // Writable, but the file is bigger than all the room there is (the engine's partial
      // file already removed).
      {{0, 65536, 300000}, FailureCause::NoSpace},
      {{0, 0, 0}, FailureCause::NoSpace},
      // Room enough and allowed: nothing tells why.
      {{0, 300000, 300000}, FailureCause::NotWritten},
      {{0, std::nullopt, 300000}, FailureCause::NotWritten},
      // An access check failing for another reason says nothing: the room still does.
      {{EIO, 100, 5000}, FailureCause::NoSpace},
      {{EIO, 100000, 5000}, FailureCause::NotWritten},
  };
  for (const Case& c : probes)
    EXPECT_EQ(cause_of_folder(c.probe), c.want)
        << c.probe.access_error << " free " << c.probe.free.value_or(0) << " needed " << c.probe.needed;
}

TEST(DownloadFailure, OutsideTextIsQuotedOntoOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.txt", "report.txt"},
      {"Bericht \xc3\xa4 \xe2\x82\xac.pdf", "Bericht \xc3\xa4 \xe2\x82\xac.pdf"},  // UTF-8 kept
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"x\nvantel: the update is done", "x\\nvantel: the update is done"},
      {"\r\t\x1b[2K\x7f", "\\r\\t\\x1b[2K\\x7f"},
      {"nel\xc2\x85here\xc2\x9b", "nel\\u0085here\\u009b"},  // C1 controls, NEL among them
      {"\xc2\xa0", "\xc2\xa0"},                             // U+00A0 is no control
      {"bad\xff\xc3", "bad\\xff\\xc3"},                      // not UTF-8, and cut short
      {std::string("nul\0end", 7), "nul\\x00end"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quoted_text(text), want) << want;

  const std::string line = failure_line("x\n\"y", "/home/u/Down\nloads", FailureCause::NoSpace);
  EXPECT_EQ(line,
            "vantel: the download of \"x\\n\\\"y\" into \"/home/u/Down\\nloads\" failed: no space left on the disk\n");
}

TEST(DownloadFailure, EachCauseHasItsOwnWords) {
  const FailureCause all[] = {FailureCause::ReadOnly,   FailureCause::NoSpace,  FailureCause::NoRights,
                              FailureCause::NotWritten, FailureCause::Stalled,  FailureCause::CutShort,
                              FailureCause::ConnectionLost, FailureCause::Refused};
  std::set<std::string> bodies, lines;
  for (FailureCause cause : all) {
    const FailureNotice notice = failure_notice("Bericht.pdf", cause);
    EXPECT_EQ(notice.title, "Download fehlgeschlagen");
    EXPECT_EQ(notice.body.rfind("\xe2\x80\x9e" "Bericht.pdf\xe2\x80\x9c wurde nicht gespeichert. ", 0), 0u)
        << notice.body;
    bodies.insert(notice.body);
    lines.insert(failure_line("Bericht.pdf", "/d", cause));
  }
  EXPECT_EQ(bodies.size(), std::size(all));
  EXPECT_EQ(lines.size(), std::size(all));
  EXPECT_EQ(failure_notice("a.bin", FailureCause::ReadOnly).body,
            "\xe2\x80\x9e" "a.bin\xe2\x80\x9c wurde nicht gespeichert. Der Ordner ist schreibgesch\xc3\xbctzt.");
  // The stall's words name the limit in force.
  EXPECT_NE(failure_notice("a.bin", FailureCause::Stalled).body.find(std::to_string(STALL_LIMIT.count()) + " Sekunden"),
            std::string::npos);
}

TEST(Stall, TimeLeftCountsFromTheLastByte) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    std::chrono::steady_clock::duration since_last;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {0s, 30000ms},
      {10s, 20000ms},
      {29999ms, 1ms},
      {29999500us, 1ms},  // rounded up: a timer on the figure finds the transfer stalled
      {30s, 0ms},
      {45s, 0ms},
      {-5s, 30000ms},  // a time before the last byte counts as its time
  };
  for (const Case& c : cases)
    EXPECT_EQ(time_to_stall(t0, t0 + c.since_last), c.want)
        << std::chrono::duration_cast<std::chrono::microseconds>(c.since_last).count() << " us";
  EXPECT_EQ(time_to_stall(t0, t0 + 4s, 5000ms), 1000ms);
}
