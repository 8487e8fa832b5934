// An update archive, as the server sends it, goes through the listing check
// that runs before the unpack. Whatever the bytes, it ends with an answer
// of one line, reading only within the archive; an archive it accepts stops
// being accepted with a byte added at either end (the end record must close
// the file, and the first entry open it).
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "update/unpack.h"

using namespace vantel;

namespace {

class Bytes : public update::ArchiveBytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  Status<> read(std::uint64_t offset, std::size_t length, char* out) const override {
    FUZZ_CHECK(offset <= data_.size() && length <= data_.size() - offset);
    std::memcpy(out, data_.data() + offset, length);
    return {};
  }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz_text(data, size);
  const auto inspected = update::inspect_archive(Bytes(bytes));
  FUZZ_CHECK(inspected.ok() || inspected.error().find('\n') == std::string::npos);
  if (!inspected) return 0;
  const std::string appended = std::string(bytes) + '\0';
  FUZZ_CHECK(!update::inspect_archive(Bytes(appended)).ok());
  const std::string prepended = "P" + std::string(bytes);
  FUZZ_CHECK(!update::inspect_archive(Bytes(prepended)).ok());
  return 0;
}
