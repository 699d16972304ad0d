/*
 * Throws set-up failures and turns caught ones into log lines; both reporters end in
 * setup_error_lines, so wording and order are decided there alone.
 */
#include "setup_error.h"

#include <utility>

#include "log.h"

void fail_setup(std::string message, std::string detail) { throw SetupError{std::move(message), std::move(detail)}; }

// Detail "A" with message "B" gives "A", then "ERROR B"; an empty detail adds no blank line.
std::vector<std::string> setup_error_lines(const SetupError& error) {
    std::vector<std::string> lines;
    if (!error.detail.empty()) lines.push_back(error.detail);
    lines.push_back("ERROR " + error.message);
    return lines;
}

void report_setup_error(const SetupError& error) {
    for (const std::string& line : setup_error_lines(error)) log_line(line);
}

void report_setup_exception(const std::exception& error) { report_setup_error(SetupError{error.what(), {}}); }
