/*
 * Checks how a suggested file name becomes a free path in a download directory. free_download_path
 * drops any directory part, shortens the name to at most 255 bytes and asks the exists callback
 * about full paths, adding a number while they are taken. The callbacks here answer from a set or
 * a comparison, so no real files are needed.
 */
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

TEST(DownloadName, LongNamesAreCutToWhatAFileNameHolds) {
  const std::string a252(252, 'a');
  // Two bytes per character: a cut at 255 would split the 128th, so 127 characters, or 254 bytes,
  // remain.
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xc3\xa4";  // 300 bytes of "ä"
    return s;
  }();
  struct Case {
    std::string suggested;
    bool taken;  // the plain name is taken, so " (1)" is added
    std::string want;
  };
  // The number counts towards the limit and the stem pays for it: 247 + 4 for " (1)" + 4 for
  // ".pdf" is 255.
  const Case cases[] = {
      {std::string(255, 'a'), false, std::string(255, 'a')},
      {std::string(300, 'a'), false, std::string(255, 'a')},
      {"x/" + std::string(300, 'a') + ".pdf", false, std::string(251, 'a') + ".pdf"},  // the extension stays
      {std::string(300, 'a') + "." + std::string(40, 'x'), false, std::string(255, 'a')},  // no extension that long
      {umlauts, false, umlauts.substr(0, 254)},  // never half a character
      {a252, true, std::string(251, 'a') + " (1)"},
      {std::string(250, 'a') + ".pdf", true, std::string(247, 'a') + " (1).pdf"},
      {"a." + std::string(253, 'x'), true, " (1)." + std::string(250, 'x')},  // even the stem goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    // Reports just the unnumbered name as taken, so " (1)" is free.
    const auto exists = [&](const std::string& p) { return c.taken && p == "/d/" + safe_file_name(c.suggested); };
    const std::string path = free_download_path("/d", c.suggested, exists);
    EXPECT_EQ(path, "/d/" + c.want);
    // Takes off the three bytes of "/d/".
    EXPECT_LE(path.size() - 3, 255u);
  }
}
