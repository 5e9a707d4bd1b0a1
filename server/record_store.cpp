#include "server/record_store.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace lorvent::server {

bool IsPostgresLocation(std::string_view location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

// "postgresql://user:secret@host/db" -> "postgresql://user:***@host/db"; a
// password given as a parameter ("?password=...") is hidden the same way.
std::string RedactedLocation(std::string_view location) {
    std::string text(location);
    if (!IsPostgresLocation(text))
        return text;
    const std::size_t authority = text.find("//") + 2;
    const std::size_t at = text.find('@', authority);
    const std::size_t slash = text.find('/', authority);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const std::size_t colon = text.find(':', authority);
        if (colon != std::string::npos && colon < at)
            text.replace(colon + 1, at - colon - 1, "***");
    }
    const std::size_t password = text.find("password=");
    if (password != std::string::npos) {
        const std::size_t start = password + 9;
        const std::size_t end = text.find('&', start);
        text.replace(start, (end == std::string::npos ? text.size() : end) - start, "***");
    }
    return text;
}

std::string UtcTimestampNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

} // namespace lorvent::server
