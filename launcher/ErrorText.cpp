/*
 * Builds the texts of the launcher's failure reports: a message with a closing period, the message
 * of the exception being handled, a class name made readable, and the last-resort error box. Each
 * function stands alone, but CurrentFailureMessage must be called inside a catch block, because it
 * rethrows the current exception.
 */
#include "ErrorText.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tavrion::launcher {

std::string WithClosingPeriod(std::string_view message) {
  std::string text(message);
  // Any byte of a multi-byte UTF-8 character is above '.', as is the character itself.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) text += '.';
  return text;
}

std::string CurrentFailureMessage() {
  try {
    // Rethrowing lets the handlers below sort the active exception by type; with no active
    // exception, a bare throw calls std::terminate.
    throw;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "An unknown failure occurred";
  }
}

std::string FailureKindName(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  // __cxa_demangle returns memory from malloc, so std::free releases it; status 0 means it
  // succeeded.
  const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                         std::free);
  // If demangling fails, the raw mangled name is returned instead.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string ApplicationErrorText(std::string_view kind, std::string_view module, const void* address,
                                 std::string_view message) {
  char addressText[32];
  std::snprintf(addressText, sizeof addressText, "%p", address);
  // Only a real '.' stops the period here, unlike WithClosingPeriod: "Done!" becomes "Done!." in
  // this text but stays "Done!" there.
  const bool endsInPeriod = !message.empty() && message.back() == '.';
  std::string text = "Exception ";
  text.append(kind).append(" in module ").append(module).append(" at ").append(addressText).append(".\r\n");
  text.append(message).append(endsInPeriod ? "" : ".").append("\r\n");
  return text;
}

}  // namespace tavrion::launcher
