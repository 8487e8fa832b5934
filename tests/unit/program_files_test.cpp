#include <gtest/gtest.h>

#include "main/program_files.h"

using namespace vantel;

TEST(NetLibraryPlaces, BesideTheProgramThenTheInstalledLayout) {
  struct Case {
    std::string_view program;
    std::string_view from_program;
    std::vector<std::string> places;
  };
  const Case cases[] = {
      // A build folder: the library beside the program; the installed layout is looked at after it.
      {"/home/u/src/build/src/platform/gtk/vantel", "../lib/vantel",
       {"/home/u/src/build/src/platform/gtk/libvantel-net.so", "/home/u/src/build/src/platform/lib/vantel/libvantel-net.so"}},
      // Installed under any prefix: relative to the program, not to the configured prefix.
      {"/tmp/p/bin/vantel", "../lib/vantel", {"/tmp/p/bin/libvantel-net.so", "/tmp/p/lib/vantel/libvantel-net.so"}},
      {"/usr/bin/vantel", "../lib/x86_64-linux-gnu/vantel",
       {"/usr/bin/libvantel-net.so", "/usr/lib/x86_64-linux-gnu/vantel/libvantel-net.so"}},
      // Folders nested deeper than one step, and a libdir beside bin.
      {"/opt/v/usr/local/bin/vantel", "../../lib/vantel", {"/opt/v/usr/local/bin/libvantel-net.so", "/opt/v/usr/lib/vantel/libvantel-net.so"}},
      {"/opt/v/vantel", "lib", {"/opt/v/libvantel-net.so", "/opt/v/lib/libvantel-net.so"}},
      // An absolute library folder (set so at configure time) stays where it is.
      {"/tmp/p/bin/vantel", "/usr/lib/vantel", {"/tmp/p/bin/libvantel-net.so", "/usr/lib/vantel/libvantel-net.so"}},
      // Both layouts the same folder: tried once.
      {"/opt/v/vantel", ".", {"/opt/v/libvantel-net.so"}},
      {"/opt/v/vantel", "", {"/opt/v/libvantel-net.so"}},
      // The program at the root.
      {"/vantel", "../lib/vantel", {"/libvantel-net.so", "/lib/vantel/libvantel-net.so"}},
      // Not a program's canonical path: nothing is guessed.
      {"vantel", "../lib/vantel", {}},
      {"", "../lib/vantel", {}},
      {"/usr/bin/", "../lib/vantel", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net_library_places(c.program, c.from_program, "libvantel-net.so"), c.places) << c.program << " " << c.from_program;
}
