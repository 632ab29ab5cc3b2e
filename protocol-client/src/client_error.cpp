/*
 * Renders an error as text in two ways from the same kind, message and code: display() puts a
 * readable phrase before the raw message, while debug() puts the kind's name around the quoted
 * one. The code is printed for ProtocolWithCode alone.
 */
#include "acp/error.h"

#include <fmt/format.h>

#include "sorvanti/text.h"

namespace acp {

using sv::text::debug_quoted;

std::string_view kind_name(VelkaError::Kind kind) {
  switch (kind) {
    case VelkaError::Kind::Connection: return "Connection";
    case VelkaError::Kind::NotInstalled: return "NotInstalled";
    case VelkaError::Kind::ProcessStart: return "ProcessStart";
    case VelkaError::Kind::PortNotAvailable: return "PortNotAvailable";
    case VelkaError::Kind::Protocol: return "Protocol";
    case VelkaError::Kind::ProtocolWithCode: return "ProtocolWithCode";
    case VelkaError::Kind::Timeout: return "Timeout";
    case VelkaError::Kind::Validation: return "Validation";
    case VelkaError::Kind::Json: return "Json";
    case VelkaError::Kind::Io: return "Io";
    case VelkaError::Kind::Transport: return "Transport";
  }
  // Reached just for a value outside the enumerators above. With no default label, compilers that
  // warn about switches can point out a new kind that has no name yet.
  return "Connection";
}

std::string VelkaError::display() const {
  // The message is passed as an argument, not as the format, so braces in it are printed
  // unchanged. Code 5 with message "busy" gives "protocol error (5): busy".
  switch (kind_) {
    case Kind::Connection: return fmt::format("connection error: {}", message_);
    case Kind::NotInstalled: return fmt::format("Velka CLI not installed: {}", message_);
    case Kind::ProcessStart: return fmt::format("process start error: {}", message_);
    case Kind::PortNotAvailable: return fmt::format("port not available: {}", message_);
    case Kind::Protocol: return fmt::format("protocol error: {}", message_);
    case Kind::ProtocolWithCode: return fmt::format("protocol error ({}): {}", code_, message_);
    case Kind::Timeout: return fmt::format("timeout error: {}", message_);
    case Kind::Validation: return fmt::format("validation error: {}", message_);
    case Kind::Json: return fmt::format("json error: {}", message_);
    case Kind::Io: return fmt::format("io error: {}", message_);
    case Kind::Transport: return fmt::format("transport error: {}", message_);
  }
  return message_;
}

std::string VelkaError::debug() const {
  // Handled apart because it has two fields to show; the doubled braces print as single ones.
  if (kind_ == Kind::ProtocolWithCode)
    return fmt::format("ProtocolWithCode {{ code: {}, message: {} }}", code_, debug_quoted(message_));
  return fmt::format("{}({})", kind_name(kind_), debug_quoted(message_));
}

}  // namespace acp
