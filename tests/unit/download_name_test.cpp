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
