// The updater against real local HTTP and HTTPS servers (python's http.server
// with a test certificate made by openssl): the manifest check, the HTTP rules,
// and the verified download with the stand-in ditto and codesign on PATH.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include "build_settings.h"
#include "support.h"
#include "update/check.h"
#include "update/fetch.h"
#include "update/http.h"
#include "update/manifest.h"
#include "update/tools.h"
#include "update/unpack.h"

namespace vantel::update {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Both spellings are cleared, and no_proxy with them: left set, it could keep
// ProxyFromTheEnvironment from reaching its proxy.
const char* const PROXY_VARIABLES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The servers live for a whole suite, the environment for one test. Files put on the server
// therefore stay there for later tests, which is why the tests use names of their own. FetchTest
// inherits the suite functions and so gets servers for its own suite.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = std::make_unique<test::Servers>(); }
  static void TearDownTestSuite() { servers_.reset(); }

  void SetUp() override {
    // No proxy of the machine's between the client and the loopback servers;
    // the test CA trusted; the stand-in tools first on PATH.
    for (const char* name : PROXY_VARIABLES) env_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    env_.push_back(std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", servers_->ca_file().string()));
    env_.push_back(std::make_unique<test::ScopedEnv>("SSL_CERT_DIR", std::nullopt));
    // Read before the override below replaces it, and may be null.
    const char* path = std::getenv("PATH");
    // Put in front and not in place of the old PATH: other programs, such as the openssl run
    // below, must still be found.
    env_.push_back(std::make_unique<test::ScopedEnv>(
        "PATH", test::standin_dir().string() + ":" + (path ? path : "/usr/bin:/bin")));
  }
  // Undone from the last to the first, as nested scopes would be; clearing the vector promises no
  // such order.
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }

  static fs::path files() { return servers_->files(); }
  static std::string http(const std::string& p) { return servers_->http(p); }
  static std::string https(const std::string& p) { return servers_->https(p); }

  // A manifest for `version` whose archive lies at `url`, served as `name`.
  static void serve_manifest(const std::string& name, const std::string& version, const std::string& url = "u",
                             const std::string& sha = "ABCDEF") {
    // The values go into the JSON unescaped, so they must not contain quotes or backslashes. The
    // default "u" will do because the check passes the address on without fetching it.
    test::write_file(files() / name,
                     R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" + sha + R"("})");
  }

  // Every manifest here is measured against a running version of 0.7.2. can_install does not
  // decide whether there is an offer, only what its install flag says.
  static std::optional<UpdateOffer> check(const std::string& address, bool can_install = true) {
    return check_once(address, "0.7.2", manifest_http_options(), [=] { return can_install; });
  }

  static std::unique_ptr<test::Servers> servers_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};
std::unique_ptr<test::Servers> ServerTest::servers_;

// ---- the manifest check ----

TEST_F(ServerTest, ManifestOverHttpsMakesAnOffer) {
  serve_manifest("desktop-linux.json", "0.8.0", "https://h/Vantel-0.8.0.zip", "ABCDEF0123");
  const auto offer = check(https("/desktop-linux.json"));
  ASSERT_TRUE(offer);
  // The digest comes out in lower case although the manifest had it in upper case.
  EXPECT_EQ(*offer, (UpdateOffer{"0.8.0", "https://h/Vantel-0.8.0.zip", "abcdef0123", true, "available"}));
  EXPECT_FALSE(check(https("/desktop-linux.json"), false)->install);

  serve_manifest("same.json", "0.7.2");
  EXPECT_FALSE(check(https("/same.json")));
  // The third part decides, 1 against 2, so the additional fourth part does not make this version
  // newer.
  serve_manifest("older.json", "0.7.1.9");
  EXPECT_FALSE(check(http("/older.json")));
}

TEST_F(ServerTest, AddressFromTheEnvironmentWithTrailingSlashes) {
  fs::create_directories(files() / "base");
  serve_manifest("base/desktop-linux.json", "0.9.0");
  // Must be in place before manifest_address() is called, which reads the variable and adds the
  // file name.
  test::ScopedEnv base("VANTEL_UPDATE_URL", https("/base///"));
  const auto offer = check(manifest_address());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "0.9.0");
}

TEST_F(ServerTest, FailedAttemptsMakeNoOffer) {
  serve_manifest("ok.json", "0.8.0");
  // the body limit: exactly 10 MiB (whitespace around the value) is read, one byte more is not
  const std::string manifest = R"({"version":"0.8.0","url":"u","sha256":"s"})";
  // Padding of the limit minus the JSON's own length makes the file exactly the limit; the next
  // line adds one byte.
  test::write_file(files() / "limit.json", manifest + std::string(MANIFEST_BODY_LIMIT - manifest.size(), ' '));
  test::write_file(files() / "over.json", manifest + std::string(MANIFEST_BODY_LIMIT - manifest.size() + 1, ' '));
  test::write_file(files() / "big.json", manifest + std::string(12 << 20, ' '));
  // Lacks sha256: a manifest without a digest makes no offer, even when its version is newer.
  test::write_file(files() / "broken.json", R"({"version":"0.8.0","url":"u"})");
  EXPECT_TRUE(check(http("/ok.json")));
  EXPECT_TRUE(check(http("/limit.json")));
  // 399 is the last status whose body is still used; 400 in the list below is the first that is
  // refused.
  EXPECT_TRUE(check(http("/status/399/ok.json")));
  // The status paths name the same valid manifest as above, so only the status can be the reason
  // for refusing it.
  for (const std::string path : {"/over.json", "/big.json", "/broken.json", "/missing.json", "/status/400/ok.json",
                                 "/status/404/ok.json", "/status/500/ok.json", "/status/599/ok.json"})
    EXPECT_FALSE(check(https(path))) << path;
}

TEST_F(ServerTest, StatusRule) {
  const HttpOptions options;
  auto not_found = http_get_text(https("/status/404"), 100, options);
  ASSERT_FALSE(not_found.ok());
  EXPECT_NE(not_found.error().find("404"), std::string::npos) << not_found.error();
  // below 400 the body is passed on, whatever the status
  for (const char* code : {"200", "203", "299", "304"}) {
    auto text = http_get_text(https(std::string("/status/") + code), 100, options);
    // Compared as a string, since two const char pointers would be compared by address.
    if (std::string(code) == "304") {  // a 304 carries no body
      EXPECT_TRUE(text.ok());
      continue;
    }
    ASSERT_TRUE(text.ok()) << code << ": " << text.error();
    EXPECT_EQ(*text, "status body\n");
  }
}

TEST_F(ServerTest, RedirectsAreFollowedWithinLimitsAndSchemes) {
  serve_manifest("target.json", "0.8.0");
  EXPECT_TRUE(check(https("/redirect/3/target.json")));
  // Ten redirects are the most that are followed.
  EXPECT_TRUE(check(http("/redirect/10/target.json")));
  EXPECT_FALSE(check(http("/redirect/11/target.json")));  // one too many
  EXPECT_FALSE(check(http("/loop")));
  // a redirect or an address that would make the updater read a local file
  const std::string local = (files() / "target.json").string();
  EXPECT_FALSE(check(https("/to-file" + local)));
  EXPECT_FALSE(check("file://" + local));
  // Schemes are not case-sensitive, so the refusal must not depend on the spelling.
  EXPECT_FALSE(check("FILE://" + local));
  // A missing offer could have other causes, so the request is made directly to see the reason.
  // The first letter is left out below to match "Protocol" and "protocol" alike.
  auto refused = http_get_text(http("/to-file" + local), MANIFEST_BODY_LIMIT, HttpOptions{});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("rotocol"), std::string::npos) << refused.error();
}

TEST_F(ServerTest, TlsIsVerifiedAgainstSslCertFile) {
  serve_manifest("tls.json", "0.8.0");
  EXPECT_TRUE(check(https("/tls.json")));
  {
    // Takes effect within the running process, so the variable is read again for later requests.
    test::ScopedEnv other("SSL_CERT_FILE", servers_->other_ca_file().string());
    EXPECT_FALSE(check(https("/tls.json")));
    auto failed = http_get_text(https("/tls.json"), 100, HttpOptions{});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("certificate"), std::string::npos) << failed.error();
  }
  {
    // a certificate store that holds the test CA, by SSL_CERT_DIR
    TempDir store;
    fs::copy_file(servers_->ca_file(), store / "test-ca.pem");
    // OpenSSL finds certificates in a directory by names made from a hash of the subject. Without
    // this step the copied file would not be found.
    ASSERT_EQ(test::run({"openssl", "rehash", store.path().string()}).exit_code, 0);
    // With the file variable gone, only the directory can vouch for the server.
    test::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    test::ScopedEnv dir("SSL_CERT_DIR", store.path().string());
    EXPECT_TRUE(check(https("/tls.json")));
  }
}

TEST_F(ServerTest, ProxyFromTheEnvironment) {
  serve_manifest("proxied.json", "0.8.0");
  // http("") is the plain server's base address, so the test server itself acts as the proxy.
  test::ScopedEnv proxy("http_proxy", http(""));
  // The top-level name "invalid" is reserved and does not resolve, so an offer can only have come
  // through the proxy.
  const auto offer = check("http://update.invalid/proxied.json");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "0.8.0");
  // A client asks a proxy for the full address and not just the path, and the log shows that form.
  EXPECT_NE(test::read_file(servers_->root() / "proxied.log").find("http://update.invalid/proxied.json"),
            std::string::npos);
}

TEST_F(ServerTest, StalledServersAreAbandoned) {
  HttpOptions options;
  // Shortens the wait to a second; the rest of the options stay at their defaults.
  options.low_speed_time = std::chrono::seconds(1);
  auto silent = http_get_text(https("/stall"), 100, options);
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.error().find("imeout"), std::string::npos) << silent.error();
  auto dripping = http_get_text(http("/drip"), 5000, options);
  ASSERT_FALSE(dripping.ok());
  EXPECT_NE(dripping.error().find("imeout"), std::string::npos) << dripping.error();
  // the manifest also has an overall cap; the archive has none
  EXPECT_GT(manifest_http_options().total_timeout.count(), 0);
  // Zero means no cap, so a long download may take its time as long as data keeps coming; the
  // low-speed window ends one that stalls.
  EXPECT_EQ(archive_http_options().total_timeout.count(), 0);
  EXPECT_GT(archive_http_options().low_speed_time.count(), 0);
}

TEST_F(ServerTest, TricklingServersAreAbandoned) {
  // /trickle sends two bytes a second, just above one: the client's own rate floor
  // ends the transfer. Only the window is made short here; a total cap ends the
  // test should the floor not.
  const std::pair<const char*, HttpOptions> cases[] = {{"manifest", manifest_http_options()},
                                                       {"archive", archive_http_options()}};
  // Taken by value: the table is const and the options are changed for each run.
  for (auto [what, options] : cases) {
    options.low_speed_time = std::chrono::seconds(2);
    options.total_timeout = std::chrono::seconds(20);
    // At two bytes a second for at most 20 seconds, about 40 bytes arrive, so the 1 MiB limit
    // cannot be what ends the transfer.
    auto got = http_get_text(http("/trickle"), 1 << 20, options);
    ASSERT_FALSE(got.ok()) << what;
    EXPECT_NE(got.error().find("too slow"), std::string::npos) << what << ": " << got.error();
  }
}

TEST_F(ServerTest, TheCheckThreadOffersAtOnce) {
  // start_check_loop is given no version to compare with, so this one is high enough to be newer
  // than the build's own.
  serve_manifest("thread.json", "99.0");
  struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<UpdateOffer> offers;
  };
  // Shared with the callback, because the check thread is not joined here and may still hold the
  // callback when the test has ended.
  auto inbox = std::make_shared<Inbox>();
  const ManifestFetch fetch = [](const std::string& address) { return fetch_manifest(address); };
  ASSERT_TRUE(start_check_loop(https("/thread.json"), fetch, [inbox](UpdateOffer o) {
    std::lock_guard lock(inbox->m);
    inbox->offers.push_back(std::move(o));
    inbox->cv.notify_all();
    return false;  // as after the loop has ended: ignored
  }));
  std::unique_lock lock(inbox->m);
  // The predicate also covers an offer that came before the wait began. The time limit turns a
  // missing offer into a failure, and the assertion guards offers[0] below.
  ASSERT_TRUE(inbox->cv.wait_for(lock, std::chrono::seconds(60), [&] { return !inbox->offers.empty(); }));
  EXPECT_EQ(inbox->offers[0].version, "99.0");
  EXPECT_EQ(inbox->offers[0].state, "available");
  EXPECT_FALSE(inbox->offers[0].install);  // this test program lies in no bundle
}

// ---- download and verification ----

class FetchTest : public ServerTest {
 protected:
  // An offer for the archive served as `name`; its digest as given or the file's own.
  UpdateOffer offer_for(const std::string& name, std::optional<std::string> sha = std::nullopt,
                        const std::string& version = "0.8.0") {
    const std::string digest = sha ? *sha : test::sha256_hex(test::read_file(files() / name));
    return UpdateOffer{version, https("/" + name), digest, true, "installing"};
  }
  Result<Fetched> fetch(const UpdateOffer& offer) { return fetch_and_verify(offer, tmp_.path(), archive_http_options()); }
  // The one work directory for the version in the temporary directory (its
  // name ends in six random characters); empty when there is not exactly one.
  fs::path work_dir(const std::string& version = "0.8.0") {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (is_work_directory_name(e.path().filename().native(), *work_directory_stem(version))) found.push_back(e.path());
    return found.size() == 1 ? found[0] : fs::path();
  }
  // A ditto that runs the stand-in and then does `then` (sh, the unpack folder as $4).
  void unpacker_also(TempDir& tools, const std::string& then) {
    test::write_file(tools / "ditto", "#!/bin/sh\n\"" + (test::standin_dir() / "ditto").string() +
                                          "\" \"$@\" || exit $?\n" + then + "\n");
    fs::permissions(tools / "ditto", fs::perms::owner_all);
  }

  // Every test has its own fixture object, so no work directory carries over between tests.
  // Several fetches within one test do share it.
  TempDir tmp_;
};

TEST_F(FetchTest, MatchingArchiveIsUnpackedAndVerified) {
  test::make_archive(files() / "good.zip");
  // a leftover of a failed attempt for the same version is cleared first
  const fs::path leftover = tmp_ / "vantel-update-0.8.0-Ab12Cd";
  fs::create_directories(leftover / "unpacked" / "Vantel.app");
  test::write_file(leftover / "unpacked" / "Vantel.app" / "leftover", "x");
  const auto offer = offer_for("good.zip");
  auto fetched = fetch(offer);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched->work_dir, work_dir());
  EXPECT_FALSE(fs::exists(leftover));
  // unpacked into a folder of its own, away from where the swap script parks the old bundle
  EXPECT_EQ(fetched->bundle, fetched->work_dir / "unpacked" / "Vantel.app");
  EXPECT_EQ(test::read_file(fetched->work_dir / "archive"), test::read_file(files() / "good.zip"));
  EXPECT_TRUE(fs::exists(fetched->bundle / "Contents" / "MacOS" / "vantel"));
}

TEST_F(FetchTest, UpperCaseDigestInTheManifestPasses) {
  test::make_archive(files() / "upper.zip");
  std::string upper = test::sha256_hex(test::read_file(files() / "upper.zip"));
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve_manifest("upper.json", "0.8.1", https("/upper.zip"), upper);
  // The offer goes through the check on purpose: that is where the digest is brought to lower
  // case.
  const auto offer = check(https("/upper.json"));
  ASSERT_TRUE(offer);
  auto fetched = fetch(*offer);
  EXPECT_TRUE(fetched.ok()) << fetched.error();
}

TEST_F(FetchTest, DigestMismatchNamesBothDigests) {
  test::make_archive(files() / "other.zip");
  const std::string actual = test::sha256_hex(test::read_file(files() / "other.zip"));
  const std::string expected(64, 'a');
  auto fetched = fetch(offer_for("other.zip", expected));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), "checksum " + actual + " instead of " + expected);
  EXPECT_FALSE(fs::exists(work_dir() / "unpacked"));  // never unpacked
  EXPECT_EQ(fetch(offer_for("other.zip", "")).error(), "checksum " + actual + " instead of ");
}

TEST_F(FetchTest, ArchivesOfAnyLengthAreDigestedWhole) {
  // 20 MiB and 1 byte of noise: many reads; the digest passes, the archive is then
  // not one that can be read
  std::string noise((20 << 20) + 1, '\0');
  std::mt19937_64 random(7);
  for (auto& c : noise) c = static_cast<char>(random());
  test::write_file(files() / "noise.bin", noise);
  test::write_file(files() / "empty.bin", "");
  for (const char* name : {"noise.bin", "empty.bin"}) {
    const auto offer = offer_for(name);
    if (std::string(name) == "empty.bin") {
      EXPECT_EQ(offer.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
    auto fetched = fetch(offer);
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error(), "archive unreadable: no end of central directory");
    EXPECT_EQ(test::read_file(work_dir() / "archive").size(), test::read_file(files() / name).size());
    EXPECT_FALSE(fs::exists(work_dir() / "unpacked"));
  }
}

TEST_F(FetchTest, FailedRequestsWriteNoArchive) {
  for (const std::string path : {"/status/404", "/missing.zip", "/status/503"}) {
    UpdateOffer offer{"0.8.0", https(path), std::string(64, '0'), true, "installing"};
    auto fetched = fetch(offer);
    ASSERT_FALSE(fetched.ok()) << path;
    EXPECT_EQ(fetched.error().find("checksum"), std::string::npos) << fetched.error();
    EXPECT_FALSE(fs::exists(work_dir() / "archive")) << path;
  }
  UpdateOffer ftp{"0.8.0", "ftp://127.0.0.1/a.zip", std::string(64, '0'), true, "installing"};
  EXPECT_FALSE(fetch(ftp).ok());
}

TEST_F(FetchTest, WhichBundleIsTaken) {
  struct Case {
    std::vector<std::string> archive;
    std::optional<std::string> bundle;  // none: "archive without app"
  };
  // With both names at the top, Vantel.app is preferred whatever else is there; Dralme.app is
  // taken only when there is no such folder.
  const Case cases[] = {
      {{"--app", "Vantel.app", "--app", "Dralme.app"}, "Vantel.app"},
      {{"--app", "Dralme.app"}, "Dralme.app"},
      {{"--app", "Dralme.app", "--plain", "Vantel.app"}, "Dralme.app"},  // a plain file is passed over
      {{"--no-app", "--plain", "Vantel.app"}, std::nullopt},
      {{"--nest", "Vantel-0.8.0"}, std::nullopt},  // the bundle must lie at the top
      {{"--app", "Other.app"}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "pick" + std::to_string(n++) + ".zip";
    test::make_archive(files() / name, c.archive);
    // All cases use version 0.8.0 and so the same work directory. If it were not cleared each
    // time, the Vantel.app of the first case would still be found in the second.
    auto fetched = fetch(offer_for(name));
    if (c.bundle) {
      ASSERT_TRUE(fetched.ok()) << name << ": " << fetched.error();
      EXPECT_EQ(fetched->bundle.filename(), *c.bundle) << name;
      // The plist holds the bundle's name, so this shows that the contents belong to the chosen
      // bundle too.
      EXPECT_NE(test::read_file(fetched->bundle / "Contents" / "Info.plist").find(*c.bundle), std::string::npos);
    } else {
      ASSERT_FALSE(fetched.ok()) << name;
      EXPECT_EQ(fetched.error(), "archive without app") << name;
    }
  }
}

TEST_F(FetchTest, AnUnpackerWritingBesideItsFolderIsRefused) {
  // As an unpacker that followed "../old.app/" in an archive would: the name where
  // the swap script parks the old bundle must stay free.
  TempDir tools;
  unpacker_also(tools, "mkdir \"$4/../old.app\"");
  test::ScopedEnv path("PATH", tools.path().string() + ":" + std::getenv("PATH"));
  test::make_archive(files() / "beside.zip");
  auto fetched = fetch(offer_for("beside.zip"));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), R"(archive reaches outside its folder: "old.app")");
}

TEST_F(FetchTest, WhatTheUnpackerReallyLeftIsCheckedWithoutFollowingLinks) {
  // An unpacker that reads the archive otherwise than the listing check did: the
  // tree it leaves is walked as it lies, links not followed.
  TempDir other;
  const fs::path older = other / "Vantel.app";  // an older build of the same team, signed
  ASSERT_EQ(test::run({"/usr/bin/python3", "-B", "-c",
                       "import sys; sys.path.insert(0, sys.argv[1]); import updatetest; "
                       "updatetest.make_bundle(sys.argv[2], 'older signed build', sys.argv[3])",
                       test::helper_script().parent_path().string(), older.string(), vantel::build::SIGNING_TEAM_ID})
                .exit_code,
            0);
  struct Case {
    const char* what;
    std::string then;
    std::string error;
  };
  const Case cases[] = {
      {"the bundle swapped for a link to an older build", "rm -r \"$4/Vantel.app\" && ln -s '" + older.string() +
                                                              "' \"$4/Vantel.app\"",
       R"(archive reaches outside its folder: "Vantel.app" -> ")" + older.string() + "\""},
      {"a link out of the bundle", "ln -s / \"$4/Vantel.app/Contents/root\"",
       R"(archive reaches outside its folder: "Vantel.app/Contents/root" -> "/")"},
      {"a FIFO", "mkfifo \"$4/Vantel.app/pipe\"",
       R"(archive holds something other than files, folders and links: "Vantel.app/pipe")"},
      {"more than the size limit", "truncate -s 1073741825 \"$4/padding\"",
       "archive unpacks to more than 1073741824 bytes"},
      {"exactly the size limit, less the bundle", "truncate -s 1073741000 \"$4/padding\"", ""},
      {"more than the entry limit", "mkdir \"$4/many\" && cd \"$4/many\" && seq 1 20000 | xargs touch",
       "archive holds more than 20000 entries"},
  };
  test::make_archive(files() / "walked.zip");
  for (const auto& c : cases) {
    TempDir tools;
    unpacker_also(tools, c.then);
    test::ScopedEnv path("PATH", tools.path().string() + ":" + std::getenv("PATH"));
    auto fetched = fetch(offer_for("walked.zip"));
    EXPECT_EQ(fetched.error(), c.error) << c.what;
    EXPECT_EQ(fetched.ok(), c.error.empty()) << c.what;
  }
}

TEST_F(FetchTest, ArchivesReadOnlyOneWay) {
  // Archives a faithful unpacker would take otherwise than the listing says, or
  // that hold what no bundle does: refused before anything is unpacked.
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string error;
  };
  const Case cases[] = {
      {"a size smaller than the content", {"--understate", "Vantel.app/Contents/Info.plist", "3"},
       R"(archive unreadable: "Vantel.app/Contents/Info.plist" does not hold what the listing says)"},
      {"a FIFO", {"--entry", "fifo", "pipe"},
       R"(archive holds something other than files, folders and links: "pipe")"},
      {"a link at the top", {"--entry", "link", "Current", "Vantel.app"},
       R"(archive reaches outside its folder: "Current" -> "Vantel.app")"},
      {"a link inside the bundle", {"--entry", "link", "Vantel.app/Contents/Current", "MacOS"}, ""},
      {"sizes in data descriptors, as a streaming writer puts them",
       {"--streamed", "--entry", "link", "Vantel.app/Contents/Current", "MacOS"}, ""},
      {"a comment after the end record", {"--comment", "a second end record could hide here"},
       "archive unreadable: no end of central directory"},
      {"more entries than the limit", {"--many", std::to_string(UNPACK_ENTRY_LIMIT)},
       "archive holds more than 20000 entries"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "oneway" + std::to_string(n++) + ".zip";
    test::make_archive(files() / name, c.options);
    auto fetched = fetch(offer_for(name));
    EXPECT_EQ(fetched.error(), c.error) << c.what;
    EXPECT_EQ(fetched.ok(), c.error.empty()) << c.what;
    if (!c.error.empty()) {
      EXPECT_FALSE(fs::exists(work_dir() / "unpacked")) << c.what;
    }
  }
  // bytes in front of the archive: offsets that a reader taking the file as it
  // is and one making up for the prefix (as python's zipfile does) read apart
  test::make_archive(files() / "prefixed.zip");
  test::write_file(files() / "prefixed.zip", "#!/bin/sh\nexit 0\n" + test::read_file(files() / "prefixed.zip"));
  EXPECT_EQ(fetch(offer_for("prefixed.zip")).error(),
            "archive unreadable: central directory not where the end record says");
}

TEST_F(FetchTest, SignatureMustMeetTheRequirement) {
  const std::string requirement =
      std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + vantel::build::SIGNING_TEAM_ID + "\"";
  EXPECT_EQ(SIGNING_REQUIREMENT, requirement);
  const std::vector<std::string> bad[] = {{"--team", "OTHERTEAM1"}, {"--unsigned"}, {"--tamper"}};
  int n = 0;
  for (const auto& options : bad) {
    const std::string name = "sig" + std::to_string(n++) + ".zip";
    test::make_archive(files() / name, options);
    auto fetched = fetch(offer_for(name));
    ASSERT_FALSE(fetched.ok()) << name;
    const fs::path bundle = work_dir() / "unpacked" / "Vantel.app";
    EXPECT_EQ(fetched.error(), R"("codesign" "--verify" "--deep" "--strict" "-R=anchor apple generic and )"
                                   R"(certificate leaf[subject.OU] = \")" +
                                   std::string(vantel::build::SIGNING_TEAM_ID) + R"(\"" ")" + bundle.string() +
                                   "\" failed");
  }
}

TEST_F(FetchTest, VersionWithSlashesStaysInsideTheTemporaryDirectory) {
  test::make_archive(files() / "slash.zip");
  auto fetched = fetch(offer_for("slash.zip", std::nullopt, "../0.8/../x"));
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched->work_dir.parent_path(), tmp_.path());
  EXPECT_TRUE(is_work_directory_name(fetched->work_dir.filename().native(), "vantel-update-.._0.8_.._x-"));
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(tmp_.path())) entries.push_back(e.path());
  EXPECT_EQ(entries, std::vector<fs::path>{fetched->work_dir});
}

TEST_F(FetchTest, RealEntryPointUsesTmpdir) {
  test::make_archive(files() / "real.zip");
  test::ScopedEnv tmpdir("TMPDIR", tmp_.path().string());
  auto fetched = fetch_and_verify(offer_for("real.zip", std::nullopt, "0.8.2"));
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched->work_dir, work_dir("0.8.2"));
}

}  // namespace
}  // namespace vantel::update
