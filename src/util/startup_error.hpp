#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tovu {

// A failure that ends start-up. It carries its own message and the chain of causes below it
// (an operating-system error, a YAML reader's message), printed as:
//   Error: <message>
//
//   Caused by:
//       <cause>
class StartupError : public std::runtime_error {
 public:
  explicit StartupError(std::string message, std::vector<std::string> causes = {});
  // Wraps |cause|: its message and its own causes become this error's causes.
  static StartupError wrap(std::string message, const StartupError& cause);

  const std::vector<std::string>& causes() const noexcept { return causes_; }

 private:
  std::vector<std::string> causes_;
};

// The text written to standard error for a fatal start-up failure, ending in a line feed.
std::string format_fatal(const StartupError& error);

}  // namespace tovu
