/*
 * Builds start-up errors whose causes form one flat chain: wrap puts the wrapped error's own
 * message first and that error's causes after it, and format_fatal prints the chain.
 */
#include "util/startup_error.hpp"

namespace tovu {

StartupError::StartupError(std::string message, std::vector<std::string> causes)
    : std::runtime_error(std::move(message)), causes_(std::move(causes)) {}

StartupError StartupError::wrap(std::string message, const StartupError& cause) {
  std::vector<std::string> causes;
  causes.reserve(cause.causes_.size() + 1);
  causes.emplace_back(cause.what());
  causes.insert(causes.end(), cause.causes_.begin(), cause.causes_.end());
  return StartupError(std::move(message), std::move(causes));
}

std::string format_fatal(const StartupError& error) {
  std::string out = "Error: ";
  out += error.what();
  out += '\n';
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out += "    ";
      // A single cause prints without a number; several print as "0: ", "1: " and so on, outermost
      // first.
      if (causes.size() > 1) out += std::to_string(i) + ": ";
      out += causes[i];
      out += '\n';
    }
  }
  return out;
}

}  // namespace tovu
