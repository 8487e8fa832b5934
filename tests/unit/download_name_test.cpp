#include <gtest/gtest.h>

#include <set>

#include "download/download_name.h"

using namespace vantel::download;

TEST(DownloadName, FirstFreeNameNumbersBeforeTheFirstDot) {
  struct Case {
    std::string suggested;
    std::set<std::string> taken;
    std::string want;
  };
  const Case cases[] = {
      {"report.txt", {}, "/d/report.txt"},
      {"report.txt", {"/d/report.txt"}, "/d/report (1).txt"},
      {"report.txt", {"/d/report.txt", "/d/report (1).txt"}, "/d/report (2).txt"},
      {"archive.tar.gz", {"/d/archive.tar.gz"}, "/d/archive (1).tar.gz"},
      {"README", {"/d/README"}, "/d/README (1)"},
      {"../../etc/passwd", {}, "/d/passwd"},
      {"..", {}, "/d/download"},
      {"", {}, "/d/download"},
  };
  for (const auto& c : cases) {
    const auto exists = [&](const std::string& p) { return c.taken.count(p) > 0; };
    EXPECT_EQ(free_download_path("/d", c.suggested, exists), c.want) << c.suggested;
  }
}

namespace {

std::string times(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace

TEST(DownloadName, OverlongNamesAreCutKeepingTheirEnding) {
  const std::string e = "\xC3\xA9";            // é, two bytes
  const std::string word = "\xE8\xAA\x9E";     // 語, three bytes
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    const char* what;
    std::string suggested;
    std::set<std::string> taken;
    std::string want;  // the name in /d
  };
  const Case cases[] = {
      {"fits as it is", times("a", 251) + ".txt", {}, times("a", 251) + ".txt"},
      {"fits, but not with its number", times("a", 251) + ".txt", {"/d/" + times("a", 251) + ".txt"},
       times("a", 247) + " (1).txt"},
      {"cut before the ending", times("a", 300) + ".pdf", {}, times("a", 251) + ".pdf"},
      {"numbered after the cut", times("a", 300) + ".pdf", {"/d/" + times("a", 251) + ".pdf"},
       times("a", 247) + " (1).pdf"},
      {"a short ending from the first dot stays whole", times("a", 300) + ".tar.gz", {},
       times("a", 248) + ".tar.gz"},
      {"two-byte letters, odd budget", times(e, 150) + ".txt", {}, times(e, 125) + ".txt"},
      {"three-byte letters", times(word, 100) + ".txt", {}, times(word, 83) + ".txt"},
      {"four-byte letters", times(face, 70) + ".txt", {}, times(face, 62) + ".txt"},
      {"bytes that begin no letter count one by one", times("\xFF", 300), {}, times("\xFF", 255)},
      {"no dot", times("c", 300), {}, times("c", 255)},
      // a long part after the first dot goes before the part in front of it
      {"long middle", "v1." + times("b", 300) + ".pdf", {}, "v1." + times("b", 248) + ".pdf"},
      {"long middle, numbered", "v1." + times("b", 300) + ".pdf", {"/d/v1." + times("b", 248) + ".pdf"},
       "v1 (1)." + times("b", 244) + ".pdf"},
      // an "ending" too long to be one is cut like the rest
      {"no sensible ending", "x." + times("d", 300), {}, "x." + times("d", 253)},
  };
  for (const auto& c : cases) {
    const auto exists = [&](const std::string& p) { return c.taken.count(p) > 0; };
    const std::string path = free_download_path("/d", c.suggested, exists);
    EXPECT_EQ(path, "/d/" + c.want) << c.what;
    EXPECT_LE(path.size() - 3, MAX_NAME_BYTES) << c.what;
  }
  // A smaller limit (the platform layer leaves room for its partial-file ending).
  EXPECT_EQ(free_download_path("/d", times(e, 150) + ".txt", [](const std::string&) { return false; }, 244),
            "/d/" + times(e, 120) + ".txt");
}
