// The texts of the launcher's failure reports.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tavrion::launcher {

// The message as the error box shows it: a period is added when the code of
// its last character is greater than that of the period.
std::string WithClosingPeriod(std::string_view message);

// The message of the exception being handled (inside a catch block).
std::string CurrentFailureMessage();

// The name of the failure's class, e.g. "tavrion::updatedb::Error".
std::string FailureKindName(const std::exception& failure);

// The text of the last-resort "Application Error" box:
// "Exception <kind> in module <module> at <address>.\r\n<message>[.]\r\n", the
// period added unless the message already ends in one.
std::string ApplicationErrorText(std::string_view kind, std::string_view module, const void* address,
                                 std::string_view message);

}  // namespace tavrion::launcher
