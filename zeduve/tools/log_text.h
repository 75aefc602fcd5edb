// The text pieces shared by the process's log record lines: values written bare or quoted, and
// times in the local time zone. The fallback logger and the system logger's formatter both use
// them, so a value looks the same in every record.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zeduve::tools {

// Whether `value` is written without quotes: only ASCII letters, digits and - . / @ ^ _ +.
// The empty text counts as bare.
bool IsBareLogValue(std::string_view value);

// Appends `value` bare when `IsBareLogValue`, otherwise in double quotes with backslash escapes
// for the quote, the backslash and control characters; printable non-ASCII text stays as it is and
// bytes that are not valid UTF-8 become \x escapes.
void AppendLogValue(std::string& out, std::string_view value);

// Appends the time in the process's local time zone as "2006-01-02 15:04:05".
void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point time);
// Appends the time in the process's local time zone as "2006-01-02T15:04:05+03:00" ("Z" for UTC).
void AppendLocalTimeRfc3339(std::string& out, std::chrono::system_clock::time_point time);

}  // namespace zeduve::tools
