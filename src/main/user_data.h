#pragma once
// The app's folders of the user's data (website data: cookies, local storage, IndexedDB)
// and cache, kept to the user alone, and what the shell does with the cookie store it
// finds there before the web engine is given it.
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantel {

// Makes `folder` (and missing parents, 0700 as the XDG base directory rules ask) and
// leaves it 0700. A folder of the user's that others could enter (one an older version
// left 0755) is tightened, and so is everything in it: each file and folder the user owns
// loses its group and other bits (links are not followed). A folder of another owner is
// left as it is and fails.
Status<> make_private_folder(const std::string& folder);

// What a look at the cookie store's path found.
struct CookieStoreFacts {
  bool exists = false;
  bool regular = false;        // a regular file (a link followed)
  int read_error = 0;          // errno of opening it for reading, 0 when it opened
  bool database = false;       // empty, or begins with SQLite's header
  int write_error = 0;         // errno why the store or its folder cannot take writes
                               // (EROFS, EACCES; ENOSPC for a full disk), 0 when it can
};

enum class CookieStoreUse {
  Use,                  // hand the store to the engine as it is
  Create,               // make an empty store (0600) and hand it over
  MoveAsideAndCreate,   // keep the bytes under `aside`, then as Create
  UseCopy,              // hand over a private copy: saved sign-ins read, new ones end with the run
  MemoryOnly,           // hand nothing over: cookies last for the run
};

struct CookieStorePlan {
  CookieStoreUse use = CookieStoreUse::MemoryOnly;
  std::string aside;    // MoveAsideAndCreate: where the old bytes go
  std::string warning;  // one line for standard error, empty when all is well
};

// The rule: a store that reads as a database is never replaced, a readable one is never
// swapped for an empty one; bytes that are not a database are moved aside (the engine
// would keep failing on them and never save a sign-in again); what cannot be written is
// read from a copy, so that the engine's writes do not fail on every cookie.
CookieStorePlan plan_cookie_store(const CookieStoreFacts& facts, std::string_view path);

// Looks at the store's path: opens it for reading, reads its first bytes, and asks whether
// it and its folder take writes (and whether that disk has room).
CookieStoreFacts look_at_cookie_store(const std::string& path);

// Carries out the plan's file work: the move aside and the new empty store (0600) for
// Create, a copy of the store to `copy` (0600, replaced) for UseCopy. Answers the path to
// hand to the engine, or a failure saying why none can be.
Result<std::string> prepare_cookie_store(const CookieStorePlan& plan, const std::string& path,
                                         const std::string& copy);

}  // namespace vantel
