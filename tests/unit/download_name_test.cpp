/*
 * Checks how free_download_path turns a suggested name into a path in the folder that is not yet
 * taken. Each test passes a callback that answers from a set of taken paths, so no real files are
 * involved. The function strips folders from the suggestion, cuts it to the byte limit and adds a
 * number until the callback reports the path free. Given a partial ending, it also requires the
 * name with that ending to be free and to fit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "download/download_name.h"

using namespace vantel::download;

TEST(DownloadName, FirstFreeNameNumbersBeforeTheFirstDot) {
  struct Case {
    std::string suggested;
    std::set<std::string> taken;
    std::string want;
  };
  // Only the last part of a suggested path is used, so "../../etc/passwd" stays inside /d as
  // "passwd". Where no usable name remains, as with ".." or an empty text, "download" takes its
  // place.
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
    // The callback receives full paths, so entries in taken must begin with "/d/"; a bare name
    // there would never match.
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
  // The limit is 255 bytes for the whole name, number and ending included: 247 + 4 for " (1)" + 4
  // for ".txt" is 255. Letters are never split, so a name may end up shorter: ".txt" leaves 251
  // bytes, which hold 125 two-byte letters (250), 83 three-byte ones (249) or 62 four-byte ones
  // (248).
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
    // Taking off the 3 bytes of "/d/" leaves the length of the name alone, which is what the limit
    // applies to.
    EXPECT_LE(path.size() - 3, MAX_NAME_BYTES) << c.what;
  }
  // With a partial ending the partial name must fit too: 244 bytes are left for the name.
  const auto none = [](const std::string&) { return false; };
  // ".wkdownload" takes 11 of the 255 bytes and ".txt" 4 of the remaining 244, so 240 are left:
  // 120 two-byte letters. The next call sets its own limit of 100: less 5 for ".part" and 4 for
  // ".pdf", that gives 91.
  EXPECT_EQ(free_download_path("/d", times(e, 150) + ".txt", none, ".wkdownload"), "/d/" + times(e, 120) + ".txt");
  EXPECT_EQ(free_download_path("/d", times("a", 300) + ".pdf", none, ".part", 100), "/d/" + times("a", 91) + ".pdf");
}

TEST(DownloadName, ANameIsFreeOnlyWhenItsPartialNameIsFreeToo) {
  struct Case {
    const char* what;
    std::set<std::string> taken;
    std::string want;
  };
  // Either path being taken rules a number out. In the fourth case the plain name and number 1 are
  // both free themselves, but their partial names are not, so number 2 is chosen.
  const Case cases[] = {
      {"both free", {}, "/d/victim.txt"},
      {"something at the partial name", {"/d/victim.txt.wkdownload"}, "/d/victim (1).txt"},
      {"the final name taken", {"/d/victim.txt"}, "/d/victim (1).txt"},
      {"the numbered one's partial name taken too",
       {"/d/victim.txt.wkdownload", "/d/victim (1).txt.wkdownload"},
       "/d/victim (2).txt"},
      {"one of each", {"/d/victim.txt", "/d/victim (1).txt.wkdownload"}, "/d/victim (2).txt"},
      // Other names that merely resemble it do not count.
      {"unrelated endings", {"/d/victim.txt.wkdownload~", "/d/victim.wkdownload", "/d/victim.txt.part"},
       "/d/victim.txt"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const auto exists = [&](const std::string& p) {
      // Every question is recorded, as the result alone cannot show that both paths were checked:
      // with nothing taken, a version that never asked about the partial name would give the same
      // answer.
      asked.push_back(p);
      return c.taken.count(p) > 0;
    };
    const std::string path = free_download_path("/d", "victim.txt", exists, ".wkdownload");
    EXPECT_EQ(path, c.want) << c.what;
    // The chosen name and its partial name were both asked about.
    EXPECT_NE(std::find(asked.begin(), asked.end(), path), asked.end()) << c.what;
    EXPECT_NE(std::find(asked.begin(), asked.end(), path + ".wkdownload"), asked.end()) << c.what;
  }
  // Without a partial ending only the names themselves count (the writer makes no other file).
  EXPECT_EQ(free_download_path("/d", "victim.txt", [](const std::string& p) { return p == "/d/victim.txt.wkdownload"; }),
            "/d/victim.txt");
}
