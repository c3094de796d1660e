// The YAML configuration file: any bytes give settings or a start-up error, never anything else.
// Input: the file's content.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "args/config_file.hpp"
#include "fuzz_check.hpp"
#include "util/startup_error.hpp"

namespace {

// One file in memory, rewritten for every input, so the reader goes through its real open path.
struct MemoryFile {
  MemoryFile() : fd(::memfd_create("config.yaml", MFD_CLOEXEC)), path("/proc/self/fd/" + std::to_string(fd)) {
    FUZZ_CHECK(fd >= 0);
  }
  void write(const std::uint8_t* data, std::size_t size) const {
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<std::size_t>(n);
    }
  }
  int fd;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemoryFile file;
  file.write(data, size);
  try {
    tovu::args::read_config_file(file.path);
  } catch (const tovu::StartupError& error) {
    const std::string_view message = error.what();
    FUZZ_CHECK(message == "Failed to read config at " + file.path || message == "Failed to load config at " + file.path);
    FUZZ_CHECK(!error.causes().empty());
  }
  return 0;
}
