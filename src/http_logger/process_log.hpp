#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::http_logger {

enum class Level { Error, Warn, Info, Debug, Trace };

// Installs the process-wide log: appends to |log_file| (created when missing) or, without one,
// writes info records to stdout and warn/error records to stderr. Throws StartupError
// ("Failed to init logger, " ...) when the file cannot be opened.
void init_process_log(const std::optional<std::filesystem::path>& log_file);

// Opens the log file again by its path and writes there from now on; the file it replaces is
// closed once no write to it is in progress. For log rotation: after the file was moved away, the
// next line goes to a new file of the old name. Without a log file it does nothing. Returns the
// failure's text when the file cannot be opened; the old file is then kept.
std::optional<std::string> reopen_process_log();

bool accepts_level(Level level);

// Writes |message| and a line feed as one write. Debug and trace are dropped; write failures are
// ignored.
void write_record(Level level, std::string_view target, std::string_view message);

// The same for a caller that already ended |line| with its line feed, so it need not be copied.
void write_record_line(Level level, std::string_view line);

// From now on, lines written by the calling thread are gathered instead of written at once. The
// first line of a batch calls |schedule_flush| with |arg|, which must arrange for
// flush_line_batch() to run on this thread soon (an event loop posts it behind the work that is
// ready). The thread calls flush_line_batch() once more before it ends.
void batch_lines_on_this_thread(void (*schedule_flush)(void*), void* arg);

// Writes what the calling thread has gathered.
void flush_line_batch();

}  // namespace tovu::http_logger
